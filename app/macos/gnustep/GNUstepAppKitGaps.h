// GNUstep: AppKit calls the shell uses that GNUstep 0.29 lacks. The GNUstep
// build force-includes this header (-include), so the shell's own sources
// stay as they are for AppKit.
#import <AppKit/AppKit.h>

@interface NSWindow (GNUstepContentViewController)
- (NSViewController *)contentViewController;
// As in AppKit: the controller's view becomes the content view and the
// window takes the size of that view.
- (void)setContentViewController:(NSViewController *)controller;
@end

@interface NSWindow (GNUstepAwakeFromNib)
// AppKit's NSObject answers awakeFromNib; GNUstep's does not, so a subclass
// calling [super awakeFromNib] would stop the interface file from loading.
- (void)awakeFromNib;
@end
