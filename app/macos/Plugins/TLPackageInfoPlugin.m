#import "TLPackageInfoPlugin.h"

#import "TLPluginSupport.h"

static id InfoValue(NSDictionary *info, NSString *key) {
  id value = [info objectForKey:key];
  return value ? value : @"";
}

@implementation TLPackageInfoPlugin

+ (void)registerWithRegistrar:(id<FlutterPluginRegistrar>)registrar {
  FlutterMethodChannel *channel = [FlutterMethodChannel methodChannelWithName:@"tonelink/package_info"
                                                              binaryMessenger:[registrar messenger]];
  TLPackageInfoPlugin *instance = [[TLPackageInfoPlugin alloc] init];
  [registrar addMethodCallDelegate:instance channel:channel];
  [instance release];
}

- (void)handleMethodCall:(FlutterMethodCall *)call result:(FlutterResult)result {
  if (![[call method] isEqualToString:@"getAll"]) {
    result(FlutterMethodNotImplemented);
    return;
  }
  NSDictionary *info = [[NSBundle mainBundle] infoDictionary];
  id name = [info objectForKey:@"CFBundleDisplayName"];
  result([NSDictionary dictionaryWithObjectsAndKeys:
      name ? name : InfoValue(info, @"CFBundleName"), @"appName",
      InfoValue(info, @"CFBundleIdentifier"), @"packageName",
      InfoValue(info, @"CFBundleShortVersionString"), @"version",
      InfoValue(info, @"CFBundleVersion"), @"buildNumber",
      nil]);
}

@end
