/*
 * x11_window wait|close TITLE [SECONDS]
 *
 * wait:  waits until a mapped, closable window titled TITLE exists (default
 *        20 s) and prints its id and settled geometry (WxH+X+Y from the top
 *        left).
 * close: waits the same way, then sends that window WM_DELETE_WINDOW, which is
 *        what a window manager does when the user clicks the close button;
 *        the application decides what closing means.
 * Exit status 0 on success, 1 on timeout or error.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int has_title(Display *display, Window window, const char *title) {
  XTextProperty name;
  int same = 0;
  if (XGetWMName(display, window, &name)) {  /* any encoding; titles compared byte for byte */
    same = name.value && strlen(title) == name.nitems && memcmp(name.value, title, name.nitems) == 0;
    if (name.value) XFree(name.value);
  }
  return same;
}

static int supports_delete(Display *display, Window window, Atom delete_window) {
  Atom *protocols = NULL;
  int count = 0, found = 0;
  if (XGetWMProtocols(display, window, &protocols, &count)) {
    for (int i = 0; i < count; i++) found |= protocols[i] == delete_window;
    XFree(protocols);
  }
  return found;
}

/* A mapped window titled TITLE that can be closed: GNUstep gives its menu and
 * icon windows the application's name too, but only closable windows take
 * part in WM_DELETE_WINDOW. */
static Window find_window(Display *display, Window parent, const char *title, Atom delete_window) {
  Window root, up, *children = NULL, found = None;
  unsigned int count = 0;
  if (!XQueryTree(display, parent, &root, &up, &children, &count)) return None;
  for (unsigned int i = 0; i < count && found == None; i++) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
        has_title(display, children[i], title) && supports_delete(display, children[i], delete_window))
      found = children[i];
    else
      found = find_window(display, children[i], title, delete_window);
  }
  if (children) XFree(children);
  return found;
}

int main(int argc, char **argv) {
  if (argc < 3 || (strcmp(argv[1], "wait") != 0 && strcmp(argv[1], "close") != 0)) {
    fprintf(stderr, "usage: %s wait|close TITLE [SECONDS]\n", argv[0]);
    return 1;
  }
  const char *title = argv[2];
  double limit = argc > 3 ? atof(argv[3]) : 20.0;
  Display *display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "x11_window: cannot open display\n");
    return 1;
  }

  Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  Window window = None;
  time_t start = time(NULL);
  while ((window = find_window(display, DefaultRootWindow(display), title, delete_window)) == None) {
    if (difftime(time(NULL), start) > limit) {
      fprintf(stderr, "x11_window: no closable window titled \"%s\" after %.0f s\n", title, limit);
      return 1;
    }
    usleep(100 * 1000);
  }
  if (strcmp(argv[1], "wait") == 0) {
    /* GNUstep maps the window before awakeFromNib, where the shell installs
     * the view controller (which resizes the window) and then puts the frame
     * back: the server can see the window at another size for a moment.
     * Report the geometry once it has held for half a second. */
    char geometry[64] = "", last[64] = "";
    int steady = 0;
    while (steady < 5) {
      XWindowAttributes attributes;
      Window child;
      int x = 0, y = 0;
      if (!XGetWindowAttributes(display, window, &attributes) ||
          !XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child))
        return 1;
      snprintf(geometry, sizeof geometry, "%dx%d+%d+%d", attributes.width, attributes.height, x, y);
      steady = strcmp(geometry, last) == 0 ? steady + 1 : 0;
      memcpy(last, geometry, sizeof last);
      usleep(100 * 1000);
    }
    printf("0x%lx %s\n", (unsigned long)window, geometry);
    return 0;
  }

  XEvent event;
  memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long)delete_window;
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
