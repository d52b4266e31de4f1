// Test program for the application shell. It is built like firmware_updater,
// from the same sources and into a bundle of the same layout, but its main
// checks the library before starting the application, and once the
// application has launched it checks the window and the plug-ins and then
// closes the window, which must end the process. One PASS/FAIL line per
// check; the exit status is 0 only if all passed and closing ended the run.
#import <Cocoa/Cocoa.h>
#import <FlutterMacOS/FlutterMacOS.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#import "MainFlutterWindow.h"

static int gFailures = 0;

static void Check(BOOL ok, NSString *name, id detail) {
  printf("%s %s", ok ? "PASS" : "FAIL", [name UTF8String]);
  if (!ok && detail) printf(" -- %s", [[detail description] UTF8String]);
  printf("\n");
  fflush(stdout);
  if (!ok) gFailures++;
}

static void CheckEqual(id actual, id expected, NSString *name) {
  BOOL ok = actual == expected || [actual isEqual:expected];
  Check(ok, name, [NSString stringWithFormat:@"got %@, expected %@", actual, expected]);
}

static NSDictionary *Dict(id firstObject, ...) NS_REQUIRES_NIL_TERMINATION;
static NSDictionary *Dict(id firstObject, ...) {
  NSMutableDictionary *dict = [NSMutableDictionary dictionary];
  va_list args;
  va_start(args, firstObject);
  for (id key = firstObject; key != nil; key = va_arg(args, id)) {
    id value = va_arg(args, id);
    [dict setObject:value forKey:key];
  }
  va_end(args);
  return dict;
}

static NSNumber *Num(double value) {
  return [NSNumber numberWithDouble:value];
}

static NSDictionary *RectDict(NSRect r) {
  return Dict(@"x", Num(r.origin.x), @"y", Num(r.origin.y), @"width", Num(r.size.width), @"height",
              Num(r.size.height), nil);
}

// --- Before main's NSApplicationMain: the load command ---------------------

static void CheckLibraryLoadedBeforeMain(void) {
  void *handle = dlopen(TONELINK_LIBRARY_NAME, RTLD_NOW | RTLD_NOLOAD);
  Check(handle != NULL, @"tonelink is mapped when main starts", @"dlopen(RTLD_NOLOAD) found no such library");
  if (handle) dlclose(handle);

  int (*compress)(const char *, int, void *) = (int (*)(const char *, int, void *))dlsym(RTLD_DEFAULT, "toolStartCompress");
  unsigned char out[64] = {0};
  int length = compress ? compress("", 0, out) : -1;
  Check(length == 3 && out[0] == 0x11 && out[1] == 0 && out[2] == 0,
        @"an export resolves from the process and answers (empty input compresses to 11 00 00)",
        [NSString stringWithFormat:@"length %d", length]);

  // The copy in the bundle's Frameworks folder, not one found elsewhere.
  Dl_info info;
  NSString *mapped = compress && dladdr((void *)compress, &info) ? [NSString stringWithUTF8String:info.dli_fname] : nil;
  NSString *executable = [[NSBundle mainBundle] executablePath];
  NSString *bundled = [[[[executable stringByDeletingLastPathComponent] stringByDeletingLastPathComponent]
      stringByAppendingPathComponent:@"Frameworks"] stringByAppendingPathComponent:@TONELINK_LIBRARY_NAME];
  CheckEqual([mapped stringByResolvingSymlinksInPath], [bundled stringByResolvingSymlinksInPath],
             @"tonelink comes from the bundle's Frameworks folder");
}

// --- After launch -----------------------------------------------------------

@interface ShellTests : NSObject {
  NSDictionary *_xibWindow;  // the window as the interface file defines it
  MainFlutterWindow *_window;
  FlutterEngine *_engine;
}
@end

@implementation ShellTests

// Reads the window definition from the interface file in the bundle.
- (NSDictionary *)windowFromInterfaceFile {
  NSString *path = [[NSBundle mainBundle] pathForResource:@"MainMenu" ofType:@"xib"];
  NSData *data = path ? [NSData dataWithContentsOfFile:path] : nil;
  NSXMLDocument *xib = data ? [[[NSXMLDocument alloc] initWithData:data options:0 error:NULL] autorelease] : nil;
  NSArray *windows = [xib nodesForXPath:@"//window[@customClass='MainFlutterWindow']" error:NULL];
  if ([windows count] != 1) return nil;
  NSXMLElement *window = [windows objectAtIndex:0];
  NSXMLElement *rect = [[window nodesForXPath:@"rect[@key='contentRect']" error:NULL] lastObject];
  NSXMLElement *style = [[window nodesForXPath:@"windowStyleMask" error:NULL] lastObject];
  if (!rect || !style) return nil;
  NSRect contentRect = NSMakeRect([[[rect attributeForName:@"x"] stringValue] doubleValue],
                                  [[[rect attributeForName:@"y"] stringValue] doubleValue],
                                  [[[rect attributeForName:@"width"] stringValue] doubleValue],
                                  [[[rect attributeForName:@"height"] stringValue] doubleValue]);
  NSUInteger mask = 0;
  if ([[[style attributeForName:@"titled"] stringValue] isEqual:@"YES"]) mask |= NSTitledWindowMask;
  if ([[[style attributeForName:@"closable"] stringValue] isEqual:@"YES"]) mask |= NSClosableWindowMask;
  if ([[[style attributeForName:@"miniaturizable"] stringValue] isEqual:@"YES"]) mask |= NSMiniaturizableWindowMask;
  if ([[[style attributeForName:@"resizable"] stringValue] isEqual:@"YES"]) mask |= NSResizableWindowMask;
  return Dict(@"contentRect", [NSValue valueWithRect:contentRect], @"styleMask",
              [NSNumber numberWithUnsignedInteger:mask], @"title", [[window attributeForName:@"title"] stringValue], nil);
}

- (void)checkWindow {
  NSMutableArray *shellWindows = [NSMutableArray array];
  for (NSWindow *window in [NSApp windows])
    if ([window isKindOfClass:[MainFlutterWindow class]]) [shellWindows addObject:window];
  Check([shellWindows count] == 1, @"the interface file makes exactly one MainFlutterWindow",
        [NSString stringWithFormat:@"%lu", (unsigned long)[shellWindows count]]);
  _window = [shellWindows lastObject];
  _xibWindow = [[self windowFromInterfaceFile] retain];
  Check(_xibWindow != nil, @"the window definition is read from MainMenu.xib", nil);
  if (!_window || !_xibWindow) return;

  NSRect expected = [[_xibWindow objectForKey:@"contentRect"] rectValue];
  NSRect content = [_window contentRectForFrameRect:[_window frame]];
  Check(NSEqualRects(content, expected), @"the window has the interface file's position and size",
        [NSString stringWithFormat:@"content rect %@, file says %@", NSStringFromRect(content), NSStringFromRect(expected)]);
  CheckEqual([NSNumber numberWithUnsignedInteger:[_window styleMask]], [_xibWindow objectForKey:@"styleMask"],
             @"the window has the interface file's style mask");
  CheckEqual([_window title], [_xibWindow objectForKey:@"title"], @"the window has the interface file's title");
  Check([_window isVisible], @"the window is on screen", nil);

  NSViewController *controller = [_window contentViewController];
  Check([controller isKindOfClass:[FlutterViewController class]], @"the engine's view controller is the content view controller",
        controller);
  Check(controller && [_window contentView] == [controller view], @"the engine's view is the window's content view", nil);
  NSSize viewSize = [[controller view] frame].size;
  Check(NSEqualSizes(viewSize, expected.size), @"the engine's view fills the window's content area",
        NSStringFromSize(viewSize));
  _engine = [[(FlutterViewController *)controller engine] retain];
}

- (void)checkRegistration {
  NSArray *expectedKeys = [NSArray arrayWithObjects:@"TLPackageInfoPlugin", @"TLScreenPlugin", @"TLPreferencesPlugin",
                                                    @"TLUrlLauncherPlugin", @"TLWindowPlugin", nil];
  NSArray *expectedChannels = [NSArray arrayWithObjects:@"TLPackageInfoPlugin tonelink/package_info", @"TLScreenPlugin tonelink/screen",
                                                        @"TLPreferencesPlugin tonelink/preferences",
                                                        @"TLUrlLauncherPlugin tonelink/url", @"TLWindowPlugin tonelink/window", nil];
  CheckEqual([_engine pluginKeys], expectedKeys,
             @"registrars are asked for in order: package info, screen, preferences, URL, window");
  CheckEqual([_engine channelRegistrations], expectedChannels, @"each plug-in registers its channel through its own registrar");
}

- (id)call:(NSString *)channel method:(NSString *)method arguments:(id)arguments {
  return [_engine callMethod:method arguments:arguments onChannel:channel];
}

- (void)checkErrorCode:(NSString *)code from:(id)reply name:(NSString *)name {
  BOOL ok = [reply isKindOfClass:[FlutterError class]] && [[(FlutterError *)reply code] isEqual:code];
  Check(ok, name, [NSString stringWithFormat:@"got %@", reply]);
}

- (void)checkPlugins {
  // Package information: the values of the bundle's Info.plist on disk.
  NSString *plistPath = [[[[[NSBundle mainBundle] executablePath] stringByDeletingLastPathComponent]
      stringByDeletingLastPathComponent] stringByAppendingPathComponent:@"Info.plist"];
  NSDictionary *plist = [NSDictionary dictionaryWithContentsOfFile:plistPath];
  Check([[plist objectForKey:@"CFBundleIdentifier"] length] > 0 && [[plist objectForKey:@"CFBundleVersion"] length] > 0,
        @"Info.plist has a bundle id and a build number", plistPath);
  if (plist)
    CheckEqual([self call:@"tonelink/package_info" method:@"getAll" arguments:nil],
               Dict(@"appName", [plist objectForKey:@"CFBundleName"], @"packageName", [plist objectForKey:@"CFBundleIdentifier"],
                    @"version", [plist objectForKey:@"CFBundleShortVersionString"], @"buildNumber",
                    [plist objectForKey:@"CFBundleVersion"], nil),
               @"package info: name, id, version and build number of Info.plist");

  // Preferences: values round-trip through the user defaults.
  NSString *key = @"shell_tests.value";
  NSString *text = @"gr\u00fcn \u2013 7";
  NSUserDefaults *defaults = [NSUserDefaults standardUserDefaults];
  CheckEqual([self call:@"tonelink/preferences" method:@"setValue" arguments:Dict(@"key", key, @"value", text, nil)],
             [NSNumber numberWithBool:YES], @"preferences: setValue answers true");
  CheckEqual([defaults objectForKey:key], text, @"preferences: the value is in the user defaults");
  CheckEqual([self call:@"tonelink/preferences" method:@"getValue" arguments:Dict(@"key", key, nil)], text,
             @"preferences: getValue returns the text stored");
  [self call:@"tonelink/preferences" method:@"setValue" arguments:Dict(@"key", key, @"value", Num(42.5), nil)];
  CheckEqual([self call:@"tonelink/preferences" method:@"getValue" arguments:Dict(@"key", key, nil)], Num(42.5),
             @"preferences: a number replaces the text");
  [self call:@"tonelink/preferences" method:@"remove" arguments:Dict(@"key", key, nil)];
  CheckEqual([self call:@"tonelink/preferences" method:@"getValue" arguments:Dict(@"key", key, nil)], nil,
             @"preferences: remove leaves no value");
  [self checkErrorCode:@"bad_arguments"
                  from:[self call:@"tonelink/preferences" method:@"setValue" arguments:Dict(@"value", text, nil)]
                  name:@"preferences: setValue without a key is refused"];

  // Window management: reads and moves the shell's window.
  NSRect fileFrame = [_window frameRectForContentRect:[[_xibWindow objectForKey:@"contentRect"] rectValue]];
  CheckEqual([self call:@"tonelink/window" method:@"getFrame" arguments:nil], RectDict(fileFrame),
             @"window: getFrame returns the frame from the interface file");
  NSRect moved = NSMakeRect(120, 140, 640, 480);
  [self call:@"tonelink/window" method:@"setFrame" arguments:RectDict(moved)];
  CheckEqual([self call:@"tonelink/window" method:@"getFrame" arguments:nil], RectDict(moved),
             @"window: setFrame moves and resizes the window");
  Check(NSEqualRects([_window frame], moved), @"window: the NSWindow has the new frame", NSStringFromRect([_window frame]));
  [self checkErrorCode:@"bad_arguments"
                  from:[self call:@"tonelink/window" method:@"setFrame" arguments:Dict(@"x", Num(1), @"y", Num(2), nil)]
                  name:@"window: setFrame without a size is refused"];
  [_window setFrame:fileFrame display:YES];
  NSString *title = [[[_window title] copy] autorelease];  // setTitle: releases the old one
  [self call:@"tonelink/window" method:@"setTitle" arguments:Dict(@"title", @"firmware_updater (test)", nil)];
  CheckEqual([self call:@"tonelink/window" method:@"getTitle" arguments:nil], @"firmware_updater (test)",
             @"window: setTitle then getTitle");
  [_window setTitle:title];
  [self call:@"tonelink/window" method:@"minimize" arguments:nil];
  CheckEqual([self call:@"tonelink/window" method:@"isMinimized" arguments:nil], [NSNumber numberWithBool:YES],
             @"window: minimize, then isMinimized is true");
  Check(![_window isVisible], @"window: a minimised window is off screen", nil);
  [_window deminiaturize:nil];
  CheckEqual([self call:@"tonelink/window" method:@"isMinimized" arguments:nil], [NSNumber numberWithBool:NO],
             @"window: isMinimized is false once restored");
  Check([self call:@"tonelink/window" method:@"noSuchMethod" arguments:nil] == FlutterMethodNotImplemented,
        @"window: an unknown method is not implemented", nil);

  // Screen geometry: the X server's screen (TL_EXPECT_SCREEN, e.g. 1280x1024).
  id screens = [self call:@"tonelink/screen" method:@"getScreens" arguments:nil];
  Check([screens isKindOfClass:[NSArray class]] && [screens count] >= 1, @"screen: at least one screen", screens);
  const char *expectScreen = getenv("TL_EXPECT_SCREEN");
  int width = 0, height = 0;
  if ([screens count] >= 1 && expectScreen && sscanf(expectScreen, "%dx%d", &width, &height) == 2) {
    NSDictionary *first = [screens objectAtIndex:0];
    CheckEqual([first objectForKey:@"frame"], RectDict(NSMakeRect(0, 0, width, height)),
               @"screen: the first screen's frame is the X screen");
    NSRect visible;
    NSDictionary *v = [first objectForKey:@"visibleFrame"];
    visible = NSMakeRect([[v objectForKey:@"x"] doubleValue], [[v objectForKey:@"y"] doubleValue],
                         [[v objectForKey:@"width"] doubleValue], [[v objectForKey:@"height"] doubleValue]);
    Check(NSContainsRect(NSMakeRect(0, 0, width, height), visible) && visible.size.width > 0,
          @"screen: the visible frame lies within the screen", v);
    CheckEqual([first objectForKey:@"scaleFactor"], Num(1), @"screen: scale factor 1");
    CheckEqual([self call:@"tonelink/screen" method:@"getPrimaryScreen" arguments:nil], first,
               @"screen: the primary screen is the first");
  }

  // URL opening: arguments are checked before the workspace is asked. The
  // opening itself is left out: with no browser or workspace application,
  // GNUstep's NSWorkspace does not come back from openURL:.
  [self checkErrorCode:@"invalid_url"
                  from:[self call:@"tonelink/url" method:@"launch" arguments:Dict(@"url", @"no scheme here", nil)]
                  name:@"url: a text without a scheme is refused"];
  [self checkErrorCode:@"invalid_url" from:[self call:@"tonelink/url" method:@"launch" arguments:nil]
                  name:@"url: a call without a URL is refused"];
}

- (void)applicationWillTerminate:(NSNotification *)note {
  (void)note;
  Check(YES, @"closing the only window ends the application", nil);
  printf("shell_tests: %d failure(s)\n", gFailures);
  fflush(stdout);
  if (gFailures) exit(1);
}

- (void)closeDidNotEnd {
  Check(NO, @"closing the only window ends the application", @"still running 10 s after the window closed");
  exit(1);
}

- (void)run {
  [self checkWindow];
  [self checkRegistration];
  [self checkPlugins];
  // A user closing the window from outside is covered by scripts/test-app.sh;
  // here the window plug-in closes it.
  [[NSNotificationCenter defaultCenter] addObserver:self
                                           selector:@selector(applicationWillTerminate:)
                                               name:NSApplicationWillTerminateNotification
                                             object:nil];
  [self performSelector:@selector(closeDidNotEnd) withObject:nil afterDelay:10.0];
  [self call:@"tonelink/window" method:@"close" arguments:nil];
}

- (void)applicationDidFinishLaunching:(NSNotification *)note {
  (void)note;
  // Let the window's first display happen before looking at it.
  [self performSelector:@selector(run) withObject:nil afterDelay:0.5];
}

@end

int main(int argc, const char *argv[]) {
  NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
  CheckLibraryLoadedBeforeMain();
  ShellTests *tests = [[ShellTests alloc] init];
  [[NSNotificationCenter defaultCenter] addObserver:tests
                                           selector:@selector(applicationDidFinishLaunching:)
                                               name:NSApplicationDidFinishLaunchingNotification
                                             object:nil];
  [pool release];

  NSApplicationMain(argc, argv);
  return 0;
}
