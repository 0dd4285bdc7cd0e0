#include "noise_painter.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tc_test {

NoisePainter::NoisePainter(const std::string& display, int hz) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) throw std::runtime_error("noise painter: cannot open X display " + display);
  thread_ = std::jthread([dpy, hz](std::stop_token stop) {
    const int screen = DefaultScreen(dpy);
    const int w = DisplayWidth(dpy, screen), h = DisplayHeight(dpy, screen);
    // Twice the screen each way; each frame shows another window of it.
    const int bw = 2 * w, bh = 2 * h;
    auto* pixels = static_cast<char*>(std::malloc(static_cast<size_t>(bw) * bh * 4));  // XDestroyImage frees it
    uint32_t x = 0x9e3779b9u;
    for (size_t i = 0; i < static_cast<size_t>(bw) * bh; ++i) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      // Grey around the middle, +-16: costly at a low quantiser, nearly free at the
      // highest, so the encoder can meet a low rate as well as fill a high one.
      const uint32_t level = 112 + (x & 31);
      const uint32_t px = level << 16 | level << 8 | level;
      std::memcpy(pixels + 4 * i, &px, 4);
    }
    XImage* img = XCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, 0, pixels, bw, bh, 32, 0);
    GC gc = XCreateGC(dpy, RootWindow(dpy, screen), 0, nullptr);
    const auto period = std::chrono::microseconds(1'000'000 / hz);
    auto next = std::chrono::steady_clock::now();
    for (int n = 0; !stop.stop_requested(); ++n) {
      XPutImage(dpy, RootWindow(dpy, screen), gc, img, (n * 37) % w, (n * 23) % h, 0, 0,
                static_cast<unsigned>(w), static_cast<unsigned>(h));
      XSync(dpy, False);
      next += period;
      std::this_thread::sleep_until(next);
    }
    XFreeGC(dpy, gc);
    XDestroyImage(img);
    XCloseDisplay(dpy);
  });
}

NoisePainter::~NoisePainter() = default;

}  // namespace tc_test
