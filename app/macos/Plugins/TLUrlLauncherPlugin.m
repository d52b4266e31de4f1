#import "TLUrlLauncherPlugin.h"

#import "TLPluginSupport.h"

@implementation TLUrlLauncherPlugin

+ (void)registerWithRegistrar:(id<FlutterPluginRegistrar>)registrar {
  FlutterMethodChannel *channel = [FlutterMethodChannel methodChannelWithName:@"tonelink/url"
                                                              binaryMessenger:[registrar messenger]];
  TLUrlLauncherPlugin *instance = [[TLUrlLauncherPlugin alloc] init];
  [registrar addMethodCallDelegate:instance channel:channel];
  [instance release];
}

- (void)handleMethodCall:(FlutterMethodCall *)call result:(FlutterResult)result {
  if (![[call method] isEqualToString:@"launch"]) {
    result(FlutterMethodNotImplemented);
    return;
  }
  id arguments = [call arguments];
  id text = [arguments isKindOfClass:[NSDictionary class]] ? [arguments objectForKey:@"url"] : nil;
  NSURL *url = [text isKindOfClass:[NSString class]] ? [NSURL URLWithString:text] : nil;
  if (url == nil || [[url scheme] length] == 0) {
    result([FlutterError errorWithCode:@"invalid_url"
                               message:[NSString stringWithFormat:@"not an absolute URL: %@", text]
                               details:nil]);
    return;
  }
  result([NSNumber numberWithBool:[[NSWorkspace sharedWorkspace] openURL:url]]);
}

@end
