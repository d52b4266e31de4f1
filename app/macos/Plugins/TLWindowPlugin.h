#import <FlutterMacOS/FlutterMacOS.h>

// Channel "tonelink/window": the window that shows the user interface.
// getFrame -> {x, y, width, height}; setFrame {x, y, width, height};
// getTitle -> text; setTitle {title}; minimize; isMinimized -> bool;
// close (as the window's close button does).
@interface TLWindowPlugin : NSObject <FlutterPlugin> {
  NSView *_view;
}
@end
