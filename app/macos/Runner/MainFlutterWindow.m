#import "MainFlutterWindow.h"

#import <FlutterMacOS/FlutterMacOS.h>

#import "GeneratedPluginRegistrant.h"

@implementation MainFlutterWindow

- (instancetype)initWithContentRect:(NSRect)contentRect
                          styleMask:(NSWindowStyleMask)style
                            backing:(NSBackingStoreType)backingStoreType
                              defer:(BOOL)flag {
  return [super initWithContentRect:contentRect styleMask:style backing:backingStoreType defer:flag];
}

- (void)awakeFromNib {
  FlutterViewController *flutterViewController = [[FlutterViewController alloc] init];
  // Installing the controller resizes the window to the controller's view;
  // the window keeps the frame the interface file gave it.
  NSRect windowFrame = [self frame];
  [self setContentViewController:flutterViewController];
  [self setFrame:windowFrame display:YES];

  RegisterGeneratedPlugins(flutterViewController);
  [flutterViewController release];

  [super awakeFromNib];
}

@end
