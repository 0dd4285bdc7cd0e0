// Stamp source for the latency benchmark: draws the host's CLOCK_MONOTONIC time
// as a row of black and white blocks in the top left corner of the X screen,
// many times per frame, so that a publisher capturing the screen carries the
// time of its capture to the receiver, which reads it back from the decoded
// picture (tools/whip-ingest/ingest/stamps.py holds the reader and the layout).
//
// A stamp: low 40 bits of the time in microseconds, then a CRC-8 (poly 0x07,
// init 0xFF) of those 5 bytes big-endian; 48 bits, most significant first, white
// for 1. Block i spans columns [i*W/60, (i+1)*W/60) and rows [0, H/32) of a W x H
// screen, so the layout scales with the picture.
//
// The stamp is taken right before drawing and the drawing is synced with the
// server, so a grab that sees a stamp is at most one period (plus a round trip)
// younger than it. The window is override-redirect and raised whenever something
// covers it.
//
// Usage: stamp_source [--hz N]                      draw on $DISPLAY until SIGTERM/SIGINT
//        stamp_source --pgm FILE --size WxH --stamp US   write the drawing to a PGM
//                                                        (for the reader's test)

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kStampBits = 40;
constexpr int kBits = 48;
constexpr int kColumns = 60;
constexpr int kRows = 32;

uint8_t crc8(const uint8_t* data, size_t n) {
  uint8_t crc = 0xFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x07) : crc << 1;
  }
  return crc;
}

// The 48-bit word for a stamp: 40 bits of time, 8 of check.
uint64_t stamp_word(uint64_t stamp_us) {
  uint64_t value = stamp_us & ((uint64_t{1} << kStampBits) - 1);
  uint8_t bytes[5];
  for (int i = 0; i < 5; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * (4 - i)));
  return (value << 8) | crc8(bytes, sizeof bytes);
}

struct Geometry {
  int width;   // of the screen
  int height;
  int x(int column) const { return column * width / kColumns; }
  int row_height() const { return height / kRows; }
  int stamp_width() const { return x(kBits); }
};

// Splits the stamp's blocks into the white and the black ones.
void layout(const Geometry& g, uint64_t word, std::vector<XRectangle>& white, std::vector<XRectangle>& black) {
  white.clear();
  black.clear();
  for (int i = 0; i < kBits; ++i) {
    XRectangle r{static_cast<short>(g.x(i)), 0, static_cast<unsigned short>(g.x(i + 1) - g.x(i)),
                 static_cast<unsigned short>(g.row_height())};
    ((word >> (kBits - 1 - i)) & 1 ? white : black).push_back(r);
  }
}

uint64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Grey background with the blocks drawn over it, as an 8-bit PGM.
int write_pgm(const char* path, const Geometry& g, uint64_t stamp_us) {
  std::vector<uint8_t> pixels(static_cast<size_t>(g.width) * g.height, 128);
  std::vector<XRectangle> white, black;
  layout(g, stamp_word(stamp_us), white, black);
  for (auto* set : {&white, &black}) {
    uint8_t v = set == &white ? 255 : 0;
    for (const auto& r : *set)
      for (int y = r.y; y < r.y + r.height; ++y)
        std::memset(&pixels[static_cast<size_t>(y) * g.width + r.x], v, r.width);
  }
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path, "wb"), std::fclose);
  if (!f) {
    std::perror(path);
    return 1;
  }
  std::fprintf(f.get(), "P5\n%d %d\n255\n", g.width, g.height);
  if (std::fwrite(pixels.data(), 1, pixels.size(), f.get()) != pixels.size()) {
    std::perror(path);
    return 1;
  }
  return 0;
}

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int draw_loop(int hz) {
  std::unique_ptr<Display, int (*)(Display*)> dpy(XOpenDisplay(nullptr), XCloseDisplay);
  if (!dpy) {
    const char* name = std::getenv("DISPLAY");
    std::fprintf(stderr, "stamp-source: cannot open display %s\n", name ? name : "(unset)");
    return 1;
  }
  Display* d = dpy.get();
  int screen = DefaultScreen(d);
  Geometry g{DisplayWidth(d, screen), DisplayHeight(d, screen)};
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixmap = None;
  attrs.event_mask = VisibilityChangeMask;
  Window win = XCreateWindow(d, RootWindow(d, screen), 0, 0, g.stamp_width(), g.row_height(), 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixmap | CWEventMask, &attrs);
  XMapRaised(d, win);
  GC white_gc = XCreateGC(d, win, 0, nullptr);
  GC black_gc = XCreateGC(d, win, 0, nullptr);
  XSetForeground(d, white_gc, WhitePixel(d, screen));
  XSetForeground(d, black_gc, BlackPixel(d, screen));
  XSync(d, False);
  std::fprintf(stderr, "stamp-source: %dx%d screen, %d blocks of about %dx%d px, %d Hz\n", g.width, g.height,
               kBits, g.width / kColumns, g.row_height(), hz);

  std::vector<XRectangle> white, black;
  white.reserve(kBits);
  black.reserve(kBits);
  const long period_ns = 1000000000L / hz;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  uint64_t draws = 0;
  while (!g_stop) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == VisibilityNotify && ev.xvisibility.state != VisibilityUnobscured) XRaiseWindow(d, win);
    }
    layout(g, stamp_word(monotonic_us()), white, black);
    if (!white.empty()) XFillRectangles(d, win, white_gc, white.data(), static_cast<int>(white.size()));
    if (!black.empty()) XFillRectangles(d, win, black_gc, black.data(), static_cast<int>(black.size()));
    XSync(d, False);
    ++draws;
    next.tv_nsec += period_ns;
    if (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > next.tv_sec + 1) next = now;  // fell far behind (machine busy): no burst to catch up
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  XFreeGC(d, white_gc);
  XFreeGC(d, black_gc);
  XDestroyWindow(d, win);
  std::fprintf(stderr, "stamp-source: %llu stamps drawn\n", static_cast<unsigned long long>(draws));
  return 0;
}

void usage() {
  std::fprintf(stderr,
               "usage: stamp_source [--hz N]\n"
               "       stamp_source --pgm FILE --size WxH --stamp MICROSECONDS\n");
}

}  // namespace

int main(int argc, char** argv) {
  int hz = 240;
  const char* pgm = nullptr;
  int w = 0, h = 0;
  unsigned long long stamp = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--hz" && has_value) {
      hz = std::atoi(argv[++i]);
    } else if (a == "--pgm" && has_value) {
      pgm = argv[++i];
    } else if (a == "--size" && has_value) {
      if (std::sscanf(argv[++i], "%dx%d", &w, &h) != 2) w = h = 0;
    } else if (a == "--stamp" && has_value) {
      stamp = std::strtoull(argv[++i], nullptr, 10);
    } else {
      usage();
      return 2;
    }
  }
  if (pgm) {
    if (w < kColumns || h < kRows) {
      usage();
      return 2;
    }
    return write_pgm(pgm, Geometry{w, h}, stamp);
  }
  if (hz < 1 || hz > 1000) {
    std::fprintf(stderr, "stamp-source: --hz must be 1-1000\n");
    return 2;
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  return draw_loop(hz);
}
