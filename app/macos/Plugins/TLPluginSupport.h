// Small helpers the plug-ins share: rectangles travel as dictionaries with
// x, y, width and height (AppKit coordinates: origin at the bottom left).
#import <Cocoa/Cocoa.h>
#import <FlutterMacOS/FlutterMacOS.h>

static inline NSDictionary *TLDictionaryFromRect(NSRect rect) {
  return [NSDictionary dictionaryWithObjectsAndKeys:
      [NSNumber numberWithDouble:rect.origin.x], @"x", [NSNumber numberWithDouble:rect.origin.y], @"y",
      [NSNumber numberWithDouble:rect.size.width], @"width", [NSNumber numberWithDouble:rect.size.height], @"height",
      nil];
}

// Reads a rectangle from a dictionary; NO when a field is missing or not a number.
static inline BOOL TLRectFromDictionary(id value, NSRect *rect) {
  if (![value isKindOfClass:[NSDictionary class]]) return NO;
  NSString *const keys[4] = {@"x", @"y", @"width", @"height"};
  double fields[4];
  int i;
  for (i = 0; i < 4; i++) {
    id field = [value objectForKey:keys[i]];
    if (![field isKindOfClass:[NSNumber class]]) return NO;
    fields[i] = [field doubleValue];
  }
  *rect = NSMakeRect(fields[0], fields[1], fields[2], fields[3]);
  return YES;
}

static inline FlutterError *TLBadArguments(NSString *method, NSString *expected) {
  return [FlutterError errorWithCode:@"bad_arguments"
                             message:[NSString stringWithFormat:@"%@ expects %@", method, expected]
                             details:nil];
}
