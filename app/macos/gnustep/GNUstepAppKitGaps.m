#import "GNUstepAppKitGaps.h"

// A category cannot add storage; the window keeps its controller here.
static NSMapTable *gContentViewControllers = NULL;

@implementation NSWindow (GNUstepContentViewController)

- (NSViewController *)contentViewController {
  return gContentViewControllers ? NSMapGet(gContentViewControllers, self) : nil;
}

- (void)setContentViewController:(NSViewController *)controller {
  if (gContentViewControllers == NULL)
    gContentViewControllers = NSCreateMapTable(NSNonOwnedPointerMapKeyCallBacks, NSObjectMapValueCallBacks, 1);
  if (controller == nil) {
    NSMapRemove(gContentViewControllers, self);
    return;
  }
  NSView *view = [controller view];
  NSSize size = [view frame].size;
  NSMapInsert(gContentViewControllers, self, controller);
  [self setContentView:view];
  [self setContentSize:size];
}

@end

@implementation NSWindow (GNUstepAwakeFromNib)

- (void)awakeFromNib {
}

@end
