#import "FlutterMacOS/FlutterAppDelegate.h"

@implementation FlutterAppDelegate
@end
