#import "FlutterMacOS/FlutterChannels.h"

// A sentinel compared by identity, never by value.
NSObject *FlutterMethodNotImplemented = @"FlutterMethodNotImplemented";

@implementation FlutterMethodCall

+ (instancetype)methodCallWithMethodName:(NSString *)method arguments:(id)arguments {
  FlutterMethodCall *call = [[[self alloc] init] autorelease];
  call->_method = [method copy];
  call->_arguments = [arguments retain];
  return call;
}

- (void)dealloc {
  [_method release];
  [_arguments release];
  [super dealloc];
}

- (NSString *)method {
  return _method;
}

- (id)arguments {
  return _arguments;
}

@end

@implementation FlutterError

+ (instancetype)errorWithCode:(NSString *)code message:(NSString *)message details:(id)details {
  FlutterError *error = [[[self alloc] init] autorelease];
  error->_code = [code copy];
  error->_message = [message copy];
  error->_details = [details retain];
  return error;
}

- (void)dealloc {
  [_code release];
  [_message release];
  [_details release];
  [super dealloc];
}

- (NSString *)code {
  return _code;
}

- (NSString *)message {
  return _message;
}

- (id)details {
  return _details;
}

- (NSString *)description {
  return [NSString stringWithFormat:@"FlutterError(%@: %@)", _code, _message];
}

@end

@implementation FlutterMethodChannel

+ (instancetype)methodChannelWithName:(NSString *)name binaryMessenger:(id<FlutterBinaryMessenger>)messenger {
  FlutterMethodChannel *channel = [[[self alloc] init] autorelease];
  channel->_name = [name copy];
  channel->_messenger = messenger;
  return channel;
}

- (void)dealloc {
  [_name release];
  [super dealloc];
}

- (NSString *)name {
  return _name;
}

- (id<FlutterBinaryMessenger>)binaryMessenger {
  return _messenger;
}

@end
