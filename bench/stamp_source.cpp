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
// Scenes (--scene): "stamp" draws only the stamp row, over whatever else is on
// the screen (--hz times a second); "text" is a page of small anti-aliased text
// scrolling a few lines a second with a blinking cursor, "motion" a picture
// moving diagonally, both full screen at 60 Hz with the stamp of the moment
// they show, and a pure function of that stamp, so --render can draw the very
// picture a stamp belongs to; "idle" is a still desktop with a blinking cursor
// and a clock, redrawn (only where it changed, stamp included) twice a second.
// All are grey, so luma is the same under any RGB->YUV matrix.
// --events MS: every MS ms of the monotonic clock the second block row turns
// white for 100 ms and a 30 ms 1 kHz burst plays into the default PulseAudio
// sink, placed by the sink's reported latency to sound at the same instant.
//
// Usage: stamp_source [--scene stamp|text|motion|idle] [--hz N] [--events MS]
//                                                   draw on $DISPLAY until SIGTERM/SIGINT
//        stamp_source --scene S [--events MS] --render DIR US...
//                                                   write the scene at each stamp US
//                                                   to DIR/US.pgm (needs $DISPLAY)
//        stamp_source --pgm FILE --size WxH --stamp US   write the drawing to a PGM
//                                                        (for the reader's test)

#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pulse/simple.h>
#include <time.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <cmath>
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

enum class Scene { kStamp, kText, kMotion, kIdle };

constexpr uint64_t kFlashUs = 100000;
constexpr uint64_t kBurstUs = 30000;
constexpr int kTextPxPerS = 45;  // three lines of 15 px a second
constexpr int kMotionPxPerS = 240;

bool flash_on(uint64_t t_us, uint64_t period_us) { return period_us && t_us % period_us < kFlashUs; }

// Grey levels; the drawing uses only these and the font's anti-aliased ramp.
unsigned long grey(int v) { return (static_cast<unsigned long>(v) << 16) | (v << 8) | v; }

// Deterministic code-like lines for the text page.
std::vector<std::string> page_lines(int count) {
  static const char* words[] = {"return", "const", "auto", "frame", "size_t", "buffer", "if", "for", "width",
                                "height", "stride", "encoder", "while", "std::vector<uint8_t>", "nullptr", "int",
                                "picture", "->", "=", "+", "(", ")", "{", "}", ";", "0x1F", "42", "\"text\"", "&&",
                                "timestamp", "queue.push_back", "// keeps the last", "x264_encoder"};
  std::vector<std::string> out;
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  for (int i = 0; i < count; ++i) {
    char num[16];
    std::snprintf(num, sizeof num, "%4d  ", i + 1);
    std::string line = num;
    line.append(static_cast<size_t>(next() % 5) * 2, ' ');
    int n = 2 + static_cast<int>(next() % 14);
    for (int w = 0; w < n; ++w) {
      line += words[next() % (sizeof words / sizeof *words)];
      line += ' ';
    }
    out.push_back(line);
  }
  return out;
}

// Everything a scene draws, in server-side pixmaps made once.
struct Painter {
  Display* d;
  int screen;
  Geometry g;
  Scene scene;
  uint64_t event_us;
  Drawable target = 0;  // where frames go: the window, or a pixmap for --render
  Pixmap back = 0;      // frame under construction
  Pixmap art = 0;       // the text page or the motion picture, taller/wider than the screen
  int art_w = 0, art_h = 0;
  int line_h = 15;
  GC gc{};
  XftFont* font = nullptr;
  XftDraw* back_draw = nullptr;
  XftColor ink{};

  Painter(Display* dpy, Scene s, uint64_t events) : d(dpy), screen(DefaultScreen(dpy)), scene(s), event_us(events) {
    g = Geometry{DisplayWidth(d, screen), DisplayHeight(d, screen)};
  }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;
  // Before the display closes.
  ~Painter() {
    if (back_draw) XftDrawDestroy(back_draw);
    if (font) XftFontClose(d, font);
    XftColorFree(d, DefaultVisual(d, screen), DefaultColormap(d, screen), &ink);
    if (art) XFreePixmap(d, art);
    if (back) XFreePixmap(d, back);
    if (gc) XFreeGC(d, gc);
  }

  void init(Drawable root_like) {
    int depth = DefaultDepth(d, screen);
    gc = XCreateGC(d, root_like, 0, nullptr);
    back = XCreatePixmap(d, root_like, g.width, g.height, depth);
    // Grey anti-aliasing only: sub-pixel colour fringes would differ per matrix.
    font = XftFontOpenName(d, screen, "DejaVu Sans Mono:pixelsize=12:antialias=true:rgba=none:hintstyle=hintslight");
    XRenderColor c{0x2000, 0x2000, 0x2000, 0xFFFF};
    XftColorAllocValue(d, DefaultVisual(d, screen), DefaultColormap(d, screen), &c, &ink);
    back_draw = XftDrawCreate(d, back, DefaultVisual(d, screen), DefaultColormap(d, screen));
    if (font) line_h = font->ascent + font->descent + 1;
    if (scene == Scene::kText || scene == Scene::kIdle) make_page(root_like, depth);
    if (scene == Scene::kMotion) make_picture(root_like, depth);
  }

  void fill(Drawable dst, int v, int x, int y, int w, int h) {
    XSetForeground(d, gc, grey(v));
    XFillRectangle(d, dst, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  }

  void text(XftDraw* draw, int x, int y, const std::string& s) {
    if (font)
      XftDrawStringUtf8(draw, &ink, font, x, y + font->ascent, reinterpret_cast<const FcChar8*>(s.data()),
                        static_cast<int>(s.size()));
  }

  void make_page(Drawable root_like, int depth) {
    int lines = scene == Scene::kText ? 600 : g.height / line_h;
    art_w = g.width;
    art_h = lines * line_h;
    art = XCreatePixmap(d, root_like, art_w, art_h, depth);
    fill(art, 248, 0, 0, art_w, art_h);
    XftDraw* draw = XftDrawCreate(d, art, DefaultVisual(d, screen), DefaultColormap(d, screen));
    auto text_lines = page_lines(lines);
    for (int i = 0; i < lines; ++i) text(draw, 8, i * line_h, text_lines[static_cast<size_t>(i)]);
    XftDrawDestroy(draw);
  }

  void make_picture(Drawable root_like, int depth) {
    art_w = g.width * 2;
    art_h = g.height * 2;
    art = XCreatePixmap(d, root_like, art_w, art_h, depth);
    // Horizontal bands of grey steps, then shapes and text over them.
    for (int y = 0; y < art_h; y += 8) fill(art, 40 + (y * 7 / 8) % 180, 0, y, art_w, 8);
    uint32_t seed = 777;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    for (int i = 0; i < 400; ++i) {
      int w = 20 + static_cast<int>(next() % 200), h = 20 + static_cast<int>(next() % 200);
      int x = static_cast<int>(next()) % art_w, y = static_cast<int>(next()) % art_h;
      XSetForeground(d, gc, grey(static_cast<int>(next() % 256)));
      if (i % 2)
        XFillArc(d, art, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, 360 * 64);
      else
        XFillRectangle(d, art, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    }
    XftDraw* draw = XftDrawCreate(d, art, DefaultVisual(d, screen), DefaultColormap(d, screen));
    auto lines = page_lines(art_h / (line_h * 6));
    for (size_t i = 0; i < lines.size(); ++i) text(draw, static_cast<int>(i % 7) * 150, static_cast<int>(i) * line_h * 6, lines[i]);
    XftDrawDestroy(draw);
  }

  void stamp_and_flash(Drawable dst, uint64_t t_us) {
    std::vector<XRectangle> white, black;
    layout(g, stamp_word(t_us), white, black);
    XSetForeground(d, gc, WhitePixel(d, screen));
    XFillRectangles(d, dst, gc, white.data(), static_cast<int>(white.size()));
    XSetForeground(d, gc, BlackPixel(d, screen));
    XFillRectangles(d, dst, gc, black.data(), static_cast<int>(black.size()));
    if (event_us) fill(dst, flash_on(t_us, event_us) ? 255 : 0, 0, g.row_height(), g.stamp_width(), g.row_height());
  }

  bool cursor_on(uint64_t t_us) const { return t_us % 1000000 < 500000; }

  // The whole picture of a full-screen scene at t, into back, then onto target.
  void frame(uint64_t t_us) {
    if (scene == Scene::kText) {
      int span = art_h - g.height;
      int off = static_cast<int>((t_us * kTextPxPerS / 1000000) % static_cast<uint64_t>(span));
      XCopyArea(d, art, back, gc, 0, off, g.width, g.height, 0, 0);
      // The cursor sits on a fixed line of the screen, as while typing.
      if (cursor_on(t_us)) fill(back, 0, 8 + 40 * (font ? font->max_advance_width : 7), g.height / 2, 2, line_h);
    } else if (scene == Scene::kMotion) {
      int x = static_cast<int>((t_us * kMotionPxPerS / 1000000) % static_cast<uint64_t>(art_w - g.width));
      int y = static_cast<int>((t_us * kMotionPxPerS / 2000000) % static_cast<uint64_t>(art_h - g.height));
      XCopyArea(d, art, back, gc, x, y, g.width, g.height, 0, 0);
    } else if (scene == Scene::kIdle) {
      XCopyArea(d, art, back, gc, 0, 0, g.width, g.height, 0, 0);
      idle_parts(back, back_draw, t_us);
    }
    stamp_and_flash(back, t_us);
    XCopyArea(d, back, target, gc, 0, 0, g.width, g.height, 0, 0);
  }

  // The idle desktop's changing parts: a clock and a blinking cursor.
  int clock_x() const { return g.width - 200; }
  int cursor_x() const { return 8 + 30 * (font ? font->max_advance_width : 7); }
  void idle_parts(Drawable dst, XftDraw* draw, uint64_t t_us) {
    uint64_t s = t_us / 1000000;
    char clock[32];
    std::snprintf(clock, sizeof clock, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600 % 24),
                  static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    int cy = g.height - 3 * line_h;
    fill(dst, 230, clock_x() - 8, cy - 4, 120, line_h + 8);
    text(draw, clock_x(), cy, clock);
    fill(dst, cursor_on(t_us) ? 0 : 248, cursor_x(), g.height / 2, 2, line_h);
  }
};

// Plays silence with a tone burst at every event into the default sink. The
// time a chunk sounds is now + the stream's reported latency.
void audio_loop(uint64_t event_us) {
  pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = 48 * 4 * 10;  // 10 ms
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = 48 * 4 * 5;
  attr.fragsize = static_cast<uint32_t>(-1);
  int err = 0;
  pa_simple* pa = pa_simple_new(nullptr, "stamp_source", PA_STREAM_PLAYBACK, nullptr, "events", &spec, nullptr,
                                &attr, &err);
  if (!pa) {
    std::fprintf(stderr, "stamp-source: no audio: %d\n", err);
    return;
  }
  constexpr int kChunk = 240;  // 5 ms
  std::vector<int16_t> buf(kChunk * 2);
  while (!g_stop) {
    pa_usec_t latency = pa_simple_get_latency(pa, &err);
    uint64_t start = monotonic_us() + latency;
    for (int i = 0; i < kChunk; ++i) {
      uint64_t t = start + static_cast<uint64_t>(i) * 1000000 / 48000;
      uint64_t into = t % event_us;
      double v = into < kBurstUs ? 0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(into) / 1e6) : 0.0;
      buf[2 * i] = buf[2 * i + 1] = static_cast<int16_t>(v * 32767);
    }
    if (pa_simple_write(pa, buf.data(), buf.size() * sizeof buf[0], &err) < 0) break;
  }
  pa_simple_free(pa);
}

void sleep_until(timespec& next, long period_ns) {
  next.tv_nsec += period_ns;
  while (next.tv_nsec >= 1000000000L) {
    next.tv_nsec -= 1000000000L;
    ++next.tv_sec;
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (now.tv_sec > next.tv_sec + 1) next = now;  // fell far behind (machine busy): no burst to catch up
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
}

int draw_loop(Scene scene, int hz, uint64_t event_us) {
  std::unique_ptr<Display, int (*)(Display*)> dpy(XOpenDisplay(nullptr), XCloseDisplay);
  if (!dpy) {
    const char* name = std::getenv("DISPLAY");
    std::fprintf(stderr, "stamp-source: cannot open display %s\n", name ? name : "(unset)");
    return 1;
  }
  Display* d = dpy.get();
  Painter p(d, scene, event_us);
  const Geometry& g = p.g;
  bool full = scene != Scene::kStamp;
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixmap = None;
  attrs.event_mask = VisibilityChangeMask;
  int win_h = full ? g.height : g.row_height() * (event_us ? 2 : 1);
  Window win = XCreateWindow(d, RootWindow(d, p.screen), 0, 0, full ? g.width : g.stamp_width(), win_h, 0,
                             CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixmap | CWEventMask, &attrs);
  if (full) {
    // No pointer over the scene: the source's pictures (--render) have none,
    // and a publisher that draws the pointer would differ there.
    char none = 0;
    Pixmap blank = XCreateBitmapFromData(d, win, &none, 1, 1);
    XColor black{};
    Cursor invisible = XCreatePixmapCursor(d, blank, blank, &black, &black, 0, 0);
    XDefineCursor(d, win, invisible);
    XFreePixmap(d, blank);
  }
  XMapRaised(d, win);
  p.init(win);
  p.target = win;
  XftDraw* win_draw = XftDrawCreate(d, win, DefaultVisual(d, p.screen), DefaultColormap(d, p.screen));
  if (scene == Scene::kIdle) p.frame(monotonic_us());
  XSync(d, False);
  if (full) hz = scene == Scene::kIdle ? 2 : 60;
  std::fprintf(stderr, "stamp-source: %dx%d screen, %d blocks of about %dx%d px, %d Hz\n", g.width, g.height,
               kBits, g.width / kColumns, g.row_height(), hz);
  std::thread audio;
  if (event_us) audio = std::thread(audio_loop, event_us);

  const long period_ns = 1000000000L / hz;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  if (scene == Scene::kIdle) {
    // Wake on the half seconds, when the cursor or the clock changes.
    next.tv_nsec -= next.tv_nsec % period_ns;
  }
  uint64_t draws = 0;
  while (!g_stop) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == VisibilityNotify && ev.xvisibility.state != VisibilityUnobscured) XRaiseWindow(d, win);
    }
    uint64_t t = monotonic_us();
    if (scene == Scene::kStamp) {
      p.stamp_and_flash(win, t);
    } else if (scene == Scene::kIdle) {
      // Only what changed, straight onto the window.
      p.idle_parts(win, win_draw, t);
      p.stamp_and_flash(win, t);
    } else {
      p.frame(t);
    }
    XSync(d, False);
    ++draws;
    sleep_until(next, period_ns);
  }
  if (audio.joinable()) audio.join();
  XftDrawDestroy(win_draw);
  XDestroyWindow(d, win);
  std::fprintf(stderr, "stamp-source: %llu pictures drawn\n", static_cast<unsigned long long>(draws));
  return 0;
}

// The scene at each stamp, as the screen showed it, to DIR/US.pgm (grey).
int render(Scene scene, uint64_t event_us, const char* dir, const std::vector<uint64_t>& stamps) {
  std::unique_ptr<Display, int (*)(Display*)> dpy(XOpenDisplay(nullptr), XCloseDisplay);
  if (!dpy) {
    std::fprintf(stderr, "stamp-source: cannot open display\n");
    return 1;
  }
  Display* d = dpy.get();
  Painter p(d, scene, event_us);
  Window root = RootWindow(d, p.screen);
  p.init(root);
  Pixmap out = XCreatePixmap(d, root, p.g.width, p.g.height, DefaultDepth(d, p.screen));
  p.target = out;
  std::vector<uint8_t> pixels(static_cast<size_t>(p.g.width) * p.g.height);
  for (uint64_t t : stamps) {
    p.frame(t);
    XImage* img = XGetImage(d, out, 0, 0, p.g.width, p.g.height, AllPlanes, ZPixmap);
    if (!img) return 1;
    for (int y = 0; y < p.g.height; ++y)
      for (int x = 0; x < p.g.width; ++x)
        pixels[static_cast<size_t>(y) * p.g.width + x] = static_cast<uint8_t>((XGetPixel(img, x, y) >> 8) & 0xFF);
    XDestroyImage(img);
    std::string path = std::string(dir) + "/" + std::to_string(t) + ".pgm";
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!f) {
      std::perror(path.c_str());
      return 1;
    }
    std::fprintf(f.get(), "P5\n%d %d\n255\n", p.g.width, p.g.height);
    std::fwrite(pixels.data(), 1, pixels.size(), f.get());
  }
  XFreePixmap(d, out);
  return 0;
}

void usage() {
  std::fprintf(stderr,
               "usage: stamp_source [--scene stamp|text|motion|idle] [--hz N] [--events MS]\n"
               "       stamp_source --scene S [--events MS] --render DIR US...\n"
               "       stamp_source --pgm FILE --size WxH --stamp MICROSECONDS\n");
}

}  // namespace

int main(int argc, char** argv) {
  int hz = 240;
  const char* pgm = nullptr;
  const char* render_dir = nullptr;
  std::vector<uint64_t> render_stamps;
  Scene scene = Scene::kStamp;
  uint64_t event_us = 0;
  int w = 0, h = 0;
  unsigned long long stamp = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--hz" && has_value) {
      hz = std::atoi(argv[++i]);
    } else if (a == "--scene" && has_value) {
      std::string s = argv[++i];
      if (s == "stamp") scene = Scene::kStamp;
      else if (s == "text") scene = Scene::kText;
      else if (s == "motion") scene = Scene::kMotion;
      else if (s == "idle") scene = Scene::kIdle;
      else {
        usage();
        return 2;
      }
    } else if (a == "--events" && has_value) {
      event_us = std::strtoull(argv[++i], nullptr, 10) * 1000;
    } else if (a == "--render" && has_value) {
      render_dir = argv[++i];
      while (i + 1 < argc && argv[i + 1][0] != '-') render_stamps.push_back(std::strtoull(argv[++i], nullptr, 10));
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
  if (render_dir) return render(scene, event_us, render_dir, render_stamps);
  if (hz < 1 || hz > 1000) {
    std::fprintf(stderr, "stamp-source: --hz must be 1-1000\n");
    return 2;
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  return draw_loop(scene, hz, event_us);
}
