#import <FlutterMacOS/FlutterMacOS.h>

// Channel "tonelink/url". launch {url} -> true when the system opened the
// URL (in the user's browser, mail program, ...), false when nothing could.
@interface TLUrlLauncherPlugin : NSObject <FlutterPlugin>
@end
