#import <AppKit/AppKit.h>

// Base class of the application's delegate. The real engine hooks its
// application-level plumbing in here; the stand-in has nothing to add.
@interface FlutterAppDelegate : NSObject <NSApplicationDelegate>
@end
