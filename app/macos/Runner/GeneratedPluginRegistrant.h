#import <FlutterMacOS/FlutterMacOS.h>

// Registers the platform plug-ins the user interface uses, each through the
// registrar the registry hands out for its key.
void RegisterGeneratedPlugins(NSObject<FlutterPluginRegistry> *registry);
