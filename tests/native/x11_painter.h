#pragma once
// Another client on a test's X display, drawing straight onto the root window.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <X11/Xlib.h>

namespace tc_test {

class X11Painter {
 public:
  explicit X11Painter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) throw std::runtime_error("cannot open " + display);
    root_ = DefaultRootWindow(dpy_);
    gc_ = XCreateGC(dpy_, root_, 0, nullptr);
  }
  ~X11Painter() {
    XFreeGC(dpy_, gc_);
    XCloseDisplay(dpy_);
  }
  X11Painter(const X11Painter&) = delete;
  X11Painter& operator=(const X11Painter&) = delete;

  // Returns once the server has drawn it.
  void rect(uint32_t rgb, int x, int y, int w, int h) {
    XSetForeground(dpy_, gc_, rgb);
    XFillRectangle(dpy_, root_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSync(dpy_, False);
  }
  void pointer_to(int x, int y) {
    XWarpPointer(dpy_, 0, root_, 0, 0, 0, 0, x, y);
    XSync(dpy_, False);
  }
  // Something different in every part of the screen, so a region that is converted in the
  // wrong place or not at all shows.
  void backdrop(int w, int h) {
    for (int y = 0; y < h; y += 8)
      for (int x = 0; x < w; x += 8) {
        XSetForeground(dpy_, gc_,
                       static_cast<uint32_t>((x * 7) & 0xff) << 16 | static_cast<uint32_t>((y * 5) & 0xff) << 8 |
                           static_cast<uint32_t>((x + y) & 0xff));
        XFillRectangle(dpy_, root_, gc_, x, y, 8, 8);
      }
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
  Window root_;
  GC gc_;
};

}  // namespace tc_test
