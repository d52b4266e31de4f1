#import "FlutterMacOS/FlutterViewController.h"

// The engine's view would size itself to the window; this default differs
// from any window size on purpose, so a window that adopts the controller's
// view size shows up at once.
static const NSRect kPlaceholderFrame = {{0, 0}, {480, 320}};

// Replies of the call in progress. Calls run synchronously on the main
// thread, so one slot is enough; callMethod: saves and restores it in case a
// plug-in calls another channel while answering.
static id gReply = nil;
static BOOL gReplied = NO;

static void StoreReply(id result) {
  [result retain];
  [gReply release];
  gReply = result;
  gReplied = YES;
}

@interface FlutterEngineRegistrar : NSObject <FlutterPluginRegistrar> {
  FlutterEngine *_engine;
  NSString *_pluginKey;
}
- (instancetype)initWithEngine:(FlutterEngine *)engine pluginKey:(NSString *)pluginKey;
@end

@interface FlutterEngine ()
- (instancetype)initWithViewController:(NSViewController *)viewController;
- (NSView *)view;
- (void)addHandler:(NSObject<FlutterPlugin> *)handler forChannel:(NSString *)channelName plugin:(NSString *)pluginKey;
@end

@implementation FlutterEngine

- (instancetype)initWithViewController:(NSViewController *)viewController {
  if ((self = [super init])) {
    _viewController = viewController;
    _pluginKeys = [[NSMutableArray alloc] init];
    _channelNames = [[NSMutableArray alloc] init];
    _channelPlugins = [[NSMutableArray alloc] init];
    _handlers = [[NSMutableDictionary alloc] init];
  }
  return self;
}

- (void)dealloc {
  [_pluginKeys release];
  [_channelNames release];
  [_channelPlugins release];
  [_handlers release];
  [super dealloc];
}

- (id<FlutterPluginRegistrar>)registrarForPlugin:(NSString *)pluginKey {
  [_pluginKeys addObject:pluginKey];
  return [[[FlutterEngineRegistrar alloc] initWithEngine:self pluginKey:pluginKey] autorelease];
}

- (NSView *)view {
  return [_viewController view];
}

- (void)addHandler:(NSObject<FlutterPlugin> *)handler forChannel:(NSString *)channelName plugin:(NSString *)pluginKey {
  [_handlers setObject:handler forKey:channelName];
  [_channelNames addObject:channelName];
  [_channelPlugins addObject:pluginKey];
}

- (NSArray *)pluginKeys {
  return [[_pluginKeys copy] autorelease];
}

- (NSArray *)channelRegistrations {
  NSMutableArray *entries = [NSMutableArray array];
  NSUInteger i;
  for (i = 0; i < [_channelNames count]; i++)
    [entries addObject:[NSString stringWithFormat:@"%@ %@", [_channelPlugins objectAtIndex:i],
                                                 [_channelNames objectAtIndex:i]]];
  return entries;
}

- (id)callMethod:(NSString *)method arguments:(id)arguments onChannel:(NSString *)channelName {
  NSObject<FlutterPlugin> *handler = [_handlers objectForKey:channelName];
  if (handler == nil || ![handler respondsToSelector:@selector(handleMethodCall:result:)])
    return FlutterMethodNotImplemented;

  id outerReply = gReply;
  BOOL outerReplied = gReplied;
  gReply = nil;
  gReplied = NO;
  [handler handleMethodCall:[FlutterMethodCall methodCallWithMethodName:method arguments:arguments]
                     result:StoreReply];
  id reply = gReplied ? [gReply autorelease] : nil;
  gReply = outerReply;
  gReplied = outerReplied;
  return reply;
}

@end

@implementation FlutterEngineRegistrar

- (instancetype)initWithEngine:(FlutterEngine *)engine pluginKey:(NSString *)pluginKey {
  if ((self = [super init])) {
    _engine = [engine retain];
    _pluginKey = [pluginKey copy];
  }
  return self;
}

- (void)dealloc {
  [_engine release];
  [_pluginKey release];
  [super dealloc];
}

- (id<FlutterBinaryMessenger>)messenger {
  return _engine;
}

- (NSView *)view {
  return [_engine view];
}

- (void)addMethodCallDelegate:(NSObject<FlutterPlugin> *)delegate channel:(FlutterMethodChannel *)channel {
  [_engine addHandler:delegate forChannel:[channel name] plugin:_pluginKey];
}

@end

// Where the user interface would be drawn: a dark field with the library's
// name in the middle.
@interface FlutterPlaceholderView : NSView
@end

@implementation FlutterPlaceholderView

- (instancetype)initWithFrame:(NSRect)frame {
  if ((self = [super initWithFrame:frame])) {
    NSTextField *label = [[NSTextField alloc] initWithFrame:NSZeroRect];
    [label setStringValue:@"tonelink"];
    [label setFont:[NSFont boldSystemFontOfSize:36]];
    [label setTextColor:[NSColor whiteColor]];
    [label setAlignment:NSCenterTextAlignment];
    [label setEditable:NO];
    [label setSelectable:NO];
    [label setBezeled:NO];
    [label setBordered:NO];
    [label setDrawsBackground:NO];
    [label sizeToFit];
    NSRect box = [label frame];
    box.origin.x = (NSWidth(frame) - NSWidth(box)) / 2;
    box.origin.y = (NSHeight(frame) - NSHeight(box)) / 2;
    [label setFrame:box];
    [label setAutoresizingMask:NSViewMinXMargin | NSViewMaxXMargin | NSViewMinYMargin | NSViewMaxYMargin];
    [self addSubview:label];
    [label release];
  }
  return self;
}

- (void)drawRect:(NSRect)dirtyRect {
  [[NSColor colorWithCalibratedRed:0.11 green:0.13 blue:0.16 alpha:1.0] set];
  NSRectFill(dirtyRect);
}

@end

@implementation FlutterViewController

- (instancetype)init {
  if ((self = [super initWithNibName:nil bundle:nil]))
    _engine = [[FlutterEngine alloc] initWithViewController:self];
  return self;
}

- (void)dealloc {
  [_engine release];
  [super dealloc];
}

- (void)loadView {
  NSView *view = [[FlutterPlaceholderView alloc] initWithFrame:kPlaceholderFrame];
  [view setAutoresizingMask:NSViewWidthSizable | NSViewHeightSizable];
  [self setView:view];
  [view release];
}

- (FlutterEngine *)engine {
  return _engine;
}

- (id<FlutterPluginRegistrar>)registrarForPlugin:(NSString *)pluginKey {
  return [_engine registrarForPlugin:pluginKey];
}

@end
