#import "AppDelegate.h"

@implementation AppDelegate

// One window is the whole application: closing it ends the process.
- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication *)sender {
  (void)sender;
  return YES;
}

- (BOOL)applicationSupportsSecureRestorableState:(NSApplication *)app {
  (void)app;
  return YES;
}

@end
