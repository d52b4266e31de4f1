/*
 * Window type that extends NSWindow without declaring new state or methods.
 */
#import <Cocoa/Cocoa.h>

@interface MainFlutterWindow : NSWindow
@end
