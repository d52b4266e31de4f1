#import <AppKit/AppKit.h>

#import "FlutterChannels.h"

@protocol FlutterPluginRegistrar;

@protocol FlutterPlugin <NSObject>
+ (void)registerWithRegistrar:(id<FlutterPluginRegistrar>)registrar;
@optional
- (void)handleMethodCall:(FlutterMethodCall *)call result:(FlutterResult)result;
@end

// What one plug-in gets from the registry: the messenger its channels talk
// over, the view the engine draws into, and a way to route a channel's calls.
@protocol FlutterPluginRegistrar <NSObject>
- (id<FlutterBinaryMessenger>)messenger;
- (NSView *)view;
- (void)addMethodCallDelegate:(NSObject<FlutterPlugin> *)delegate channel:(FlutterMethodChannel *)channel;
@end

@protocol FlutterPluginRegistry <NSObject>
- (id<FlutterPluginRegistrar>)registrarForPlugin:(NSString *)pluginKey;
@end
