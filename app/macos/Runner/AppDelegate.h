/*
 * Application delegate that builds on the engine's base class, declaring nothing extra.
 */
#import <Cocoa/Cocoa.h>
#import <FlutterMacOS/FlutterMacOS.h>

@interface AppDelegate : FlutterAppDelegate
@end
