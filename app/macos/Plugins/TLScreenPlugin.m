#import "TLScreenPlugin.h"

#import "TLPluginSupport.h"

static NSDictionary *DescribeScreen(NSScreen *screen) {
  return [NSDictionary dictionaryWithObjectsAndKeys:
      TLDictionaryFromRect([screen frame]), @"frame",
      TLDictionaryFromRect([screen visibleFrame]), @"visibleFrame",
      [NSNumber numberWithDouble:[screen backingScaleFactor]], @"scaleFactor",
      nil];
}

@implementation TLScreenPlugin

+ (void)registerWithRegistrar:(id<FlutterPluginRegistrar>)registrar {
  FlutterMethodChannel *channel = [FlutterMethodChannel methodChannelWithName:@"tonelink/screen"
                                                              binaryMessenger:[registrar messenger]];
  TLScreenPlugin *instance = [[TLScreenPlugin alloc] init];
  [registrar addMethodCallDelegate:instance channel:channel];
  [instance release];
}

- (void)handleMethodCall:(FlutterMethodCall *)call result:(FlutterResult)result {
  NSString *method = [call method];
  NSArray *screens = [NSScreen screens];
  if ([method isEqualToString:@"getScreens"]) {
    NSMutableArray *described = [NSMutableArray arrayWithCapacity:[screens count]];
    for (NSScreen *screen in screens)
      [described addObject:DescribeScreen(screen)];
    result(described);
  } else if ([method isEqualToString:@"getPrimaryScreen"]) {
    result([screens count] ? DescribeScreen([screens objectAtIndex:0]) : nil);
  } else {
    result(FlutterMethodNotImplemented);
  }
}

@end
