// Stand-in for the UI engine's macOS embedding, for builds without the real
// engine (Linux with GNUstep). It offers the few names the shell and its
// plug-ins use, with the same roles: an application delegate base class, a
// view controller that is also the plug-in registry, registrars and method
// channels. On macOS the engine's own framework provides this header instead.
#import "FlutterAppDelegate.h"
#import "FlutterChannels.h"
#import "FlutterPluginMacOS.h"
#import "FlutterViewController.h"
