#import <FlutterMacOS/FlutterMacOS.h>

// Channel "tonelink/screen". getScreens: one entry per screen, the primary
// screen (the one holding the menu bar) first, each with frame, visibleFrame
// and scaleFactor. getPrimaryScreen: that first entry.
@interface TLScreenPlugin : NSObject <FlutterPlugin>
@end
