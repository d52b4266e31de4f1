#import <FlutterMacOS/FlutterMacOS.h>

// Channel "tonelink/package_info". getAll: the application's name, bundle
// identifier, version and build number, from the bundle's Info.plist.
@interface TLPackageInfoPlugin : NSObject <FlutterPlugin>
@end
