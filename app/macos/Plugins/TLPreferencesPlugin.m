#import "TLPreferencesPlugin.h"

#import "TLPluginSupport.h"

// Only property-list values can be stored in the defaults.
static BOOL IsPropertyListValue(id value) {
  return [value isKindOfClass:[NSString class]] || [value isKindOfClass:[NSNumber class]] ||
         [value isKindOfClass:[NSData class]] || [value isKindOfClass:[NSDate class]] ||
         [value isKindOfClass:[NSArray class]] || [value isKindOfClass:[NSDictionary class]];
}

@implementation TLPreferencesPlugin

+ (void)registerWithRegistrar:(id<FlutterPluginRegistrar>)registrar {
  FlutterMethodChannel *channel = [FlutterMethodChannel methodChannelWithName:@"tonelink/preferences"
                                                              binaryMessenger:[registrar messenger]];
  TLPreferencesPlugin *instance = [[TLPreferencesPlugin alloc] init];
  [registrar addMethodCallDelegate:instance channel:channel];
  [instance release];
}

- (void)handleMethodCall:(FlutterMethodCall *)call result:(FlutterResult)result {
  NSString *method = [call method];
  id arguments = [call arguments];
  NSUserDefaults *defaults = [NSUserDefaults standardUserDefaults];

  if (![method isEqualToString:@"getValue"] && ![method isEqualToString:@"setValue"] &&
      ![method isEqualToString:@"remove"]) {
    result(FlutterMethodNotImplemented);
    return;
  }
  NSString *key = [arguments isKindOfClass:[NSDictionary class]] ? [arguments objectForKey:@"key"] : nil;
  if (![key isKindOfClass:[NSString class]]) {
    result(TLBadArguments(method, @"a string key"));
    return;
  }

  if ([method isEqualToString:@"getValue"]) {
    result([defaults objectForKey:key]);
  } else if ([method isEqualToString:@"remove"]) {
    [defaults removeObjectForKey:key];
    result([NSNumber numberWithBool:YES]);
  } else {
    id value = [arguments objectForKey:@"value"];
    if (value == nil || value == [NSNull null]) {
      [defaults removeObjectForKey:key];
    } else if (IsPropertyListValue(value)) {
      [defaults setObject:value forKey:key];
    } else {
      result(TLBadArguments(method, @"a string, number, data, date, list or map value"));
      return;
    }
    result([NSNumber numberWithBool:YES]);
  }
}

@end
