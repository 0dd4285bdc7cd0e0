// Asks a top-level X window to close the way a window manager does when its
// close button is pressed: a WM_DELETE_WINDOW client message.
// Usage: x11_close_window <display> <window id>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <display> <window id>\n", argv[0]);
    return 2;
  }
  std::unique_ptr<Display, int (*)(Display*)> dpy(XOpenDisplay(argv[1]), XCloseDisplay);
  if (!dpy) {
    std::fprintf(stderr, "cannot open display %s\n", argv[1]);
    return 1;
  }
  const Window win = std::strtoul(argv[2], nullptr, 0);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = win;
  ev.xclient.message_type = XInternAtom(dpy.get(), "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy.get(), "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  if (XSendEvent(dpy.get(), win, False, NoEventMask, &ev) == 0) {
    std::fprintf(stderr, "cannot send to window %s\n", argv[2]);
    return 1;
  }
  XSync(dpy.get(), False);
  return 0;
}
