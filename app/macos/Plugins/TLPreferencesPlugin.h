#import <FlutterMacOS/FlutterMacOS.h>

// Channel "tonelink/preferences", backed by the standard user defaults.
// getValue {key} -> value or null; setValue {key, value} -> true (a null
// value removes the key); remove {key} -> true.
@interface TLPreferencesPlugin : NSObject <FlutterPlugin>
@end
