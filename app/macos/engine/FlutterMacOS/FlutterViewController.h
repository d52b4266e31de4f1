#import <AppKit/AppKit.h>

#import "FlutterChannels.h"
#import "FlutterPluginMacOS.h"

// The stand-in engine: plug-in registry and messenger. It records what was
// registered, in order, and lets a host (the shell's tests) call a channel
// the way the Dart side would.
@interface FlutterEngine : NSObject <FlutterPluginRegistry, FlutterBinaryMessenger> {
  NSViewController *_viewController;  // not retained: it owns the engine
  NSMutableArray *_pluginKeys;
  NSMutableArray *_channelNames;
  NSMutableArray *_channelPlugins;
  NSMutableDictionary *_handlers;
}
- (NSArray *)pluginKeys;
// One "pluginKey channelName" entry per addMethodCallDelegate:channel:, in order.
- (NSArray *)channelRegistrations;
// Calls a method on a registered channel and returns the plug-in's answer:
// a value, a FlutterError, or FlutterMethodNotImplemented.
- (id)callMethod:(NSString *)method arguments:(id)arguments onChannel:(NSString *)channelName;
@end

// The engine's view controller; its view shows a placeholder where the real
// engine would draw the user interface.
@interface FlutterViewController : NSViewController <FlutterPluginRegistry> {
  FlutterEngine *_engine;
}
- (instancetype)init;
- (FlutterEngine *)engine;
@end
