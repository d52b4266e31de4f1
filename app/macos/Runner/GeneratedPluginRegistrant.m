#import "GeneratedPluginRegistrant.h"

#import "TLPackageInfoPlugin.h"
#import "TLPreferencesPlugin.h"
#import "TLScreenPlugin.h"
#import "TLUrlLauncherPlugin.h"
#import "TLWindowPlugin.h"

void RegisterGeneratedPlugins(NSObject<FlutterPluginRegistry> *registry) {
  [TLPackageInfoPlugin registerWithRegistrar:[registry registrarForPlugin:@"TLPackageInfoPlugin"]];
  [TLScreenPlugin registerWithRegistrar:[registry registrarForPlugin:@"TLScreenPlugin"]];
  [TLPreferencesPlugin registerWithRegistrar:[registry registrarForPlugin:@"TLPreferencesPlugin"]];
  [TLUrlLauncherPlugin registerWithRegistrar:[registry registrarForPlugin:@"TLUrlLauncherPlugin"]];
  [TLWindowPlugin registerWithRegistrar:[registry registrarForPlugin:@"TLWindowPlugin"]];
}
