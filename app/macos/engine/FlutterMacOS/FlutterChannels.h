#import <Foundation/Foundation.h>

// How a plug-in answers a method call. The engine's own type is a block;
// GNU Objective-C has no blocks, so the stand-in passes a plain function.
// Plug-in code calls it the same way: result(value).
typedef void (*FlutterResult)(id result);

// Answer for a method name that a plug-in does not handle.
extern NSObject *FlutterMethodNotImplemented;

@protocol FlutterBinaryMessenger <NSObject>
@end

@interface FlutterMethodCall : NSObject {
  NSString *_method;
  id _arguments;
}
+ (instancetype)methodCallWithMethodName:(NSString *)method arguments:(id)arguments;
- (NSString *)method;
- (id)arguments;
@end

@interface FlutterError : NSObject {
  NSString *_code;
  NSString *_message;
  id _details;
}
+ (instancetype)errorWithCode:(NSString *)code message:(NSString *)message details:(id)details;
- (NSString *)code;
- (NSString *)message;
- (id)details;
@end

@interface FlutterMethodChannel : NSObject {
  NSString *_name;
  id<FlutterBinaryMessenger> _messenger;
}
+ (instancetype)methodChannelWithName:(NSString *)name binaryMessenger:(id<FlutterBinaryMessenger>)messenger;
- (NSString *)name;
- (id<FlutterBinaryMessenger>)binaryMessenger;
@end
