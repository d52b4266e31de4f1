#import "TLWindowPlugin.h"

#import "TLPluginSupport.h"

@implementation TLWindowPlugin

+ (void)registerWithRegistrar:(id<FlutterPluginRegistrar>)registrar {
  FlutterMethodChannel *channel = [FlutterMethodChannel methodChannelWithName:@"tonelink/window"
                                                              binaryMessenger:[registrar messenger]];
  TLWindowPlugin *instance = [[TLWindowPlugin alloc] init];
  // The engine's view, not its window: the window is found at each call.
  instance->_view = [[registrar view] retain];
  [registrar addMethodCallDelegate:instance channel:channel];
  [instance release];
}

- (void)dealloc {
  [_view release];
  [super dealloc];
}

- (void)handleMethodCall:(FlutterMethodCall *)call result:(FlutterResult)result {
  NSString *method = [call method];
  id arguments = [call arguments];
  NSWindow *window = [_view window];
  if (window == nil) {
    result([FlutterError errorWithCode:@"no_window" message:@"the view is in no window" details:nil]);
    return;
  }

  if ([method isEqualToString:@"getFrame"]) {
    result(TLDictionaryFromRect([window frame]));
  } else if ([method isEqualToString:@"setFrame"]) {
    NSRect frame;
    if (!TLRectFromDictionary(arguments, &frame)) {
      result(TLBadArguments(method, @"x, y, width and height"));
      return;
    }
    [window setFrame:frame display:YES];
    result(nil);
  } else if ([method isEqualToString:@"getTitle"]) {
    result([window title]);
  } else if ([method isEqualToString:@"setTitle"]) {
    id title = [arguments isKindOfClass:[NSDictionary class]] ? [arguments objectForKey:@"title"] : nil;
    if (![title isKindOfClass:[NSString class]]) {
      result(TLBadArguments(method, @"a string title"));
      return;
    }
    [window setTitle:title];
    result(nil);
  } else if ([method isEqualToString:@"minimize"]) {
    [window miniaturize:nil];
    result(nil);
  } else if ([method isEqualToString:@"isMinimized"]) {
    result([NSNumber numberWithBool:[window isMiniaturized]]);
  } else if ([method isEqualToString:@"close"]) {
    [window performClose:nil];
    result(nil);
  } else {
    result(FlutterMethodNotImplemented);
  }
}

@end
