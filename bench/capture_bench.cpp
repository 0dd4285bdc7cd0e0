// Capture benchmark: per quality preset, the cost of one capture tick (screen grab with
// cursor + BT.709 conversion/scaling + H.264 encode) on a changing screen and on a still
// one, and the frame rate the real capture sustains at 60 fps. Prints figures; asserts
// nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "capture_size.h"
#include "clock.h"
#include "h264_encoder.h"
#include "i420.h"
#include "support/xvfb.h"
#include "tc_capture.h"
#include "x11_screen.h"

using namespace trellicast::native;

namespace {

struct Preset {
  const char* name;
  int32_t width, height;
  uint32_t kbps;
};
constexpr Preset kPresets[] = {{"p540", 960, 540, 2500},
                               {"p1080", 1920, 1080, 8000},
                               {"p1296", 2304, 1296, 12000},
                               {"p2160", 3840, 2160, 20000}};

double ms(uint64_t ns) {
  return static_cast<double>(ns) / 1e6;
}

struct Stats {
  double median = 0, p95 = 0;
};
Stats stats(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  return {ms(v[v.size() / 2]), ms(v[std::min(v.size() - 1, v.size() * 95 / 100)])};
}

// Something for the encoder to work on: a quarter of the picture scrolls every tick.
void move_content(I420Frame& f, int tick) {
  for (int y = 0; y < f.height() / 2; ++y) {
    uint8_t* row = f.y() + static_cast<ptrdiff_t>(y) * f.stride_y();
    for (int x = 0; x < f.width() / 2; ++x) row[x] = static_cast<uint8_t>(((x + y + 3 * tick) & 31) * 8);
  }
}

void count_frame(const uint8_t*, size_t, bool, uint32_t, uint32_t, uint64_t, void* user) {
  static_cast<std::atomic<int>*>(user)->fetch_add(1);
}

void tick_cost(tc_test::XvfbServer& x, const Preset& p, int ticks) {
  std::string error;
  auto screen = X11Screen::open(&error);
  if (!screen) {
    std::printf("  %s: %s\n", p.name, error.c_str());
    return;
  }
  const Monitor& mon = screen->monitor();
  Size size = capture_size(mon.width, mon.height, std::max(p.width, p.height));
  if (!screen->attach(size, &error)) {
    std::printf("  %s: %s\n", p.name, error.c_str());
    return;
  }
  std::atomic<int> frames{0};
  H264Encoder enc(size.width, size.height, 60, encoder_bitrate_bps(p.kbps), count_frame,
                  NativeLog{nullptr, &frames});
  I420Frame frame;
  std::vector<uint64_t> grab_ns, enc_ns, total_ns;
  for (int i = -10; i < ticks; ++i) {
    x.fill(i % 2 ? 0x3366cc : 0x336699);  // all of the screen changes, outside the timing
    uint64_t t0 = host_clock_ns(), taken = 0;
    if (screen->grab(frame, &taken) == ScreenSource::Grab::kLost) {
      std::printf("  %s: grab failed: %s\n", p.name, screen->lost().description.c_str());
      return;
    }
    uint64_t t1 = host_clock_ns();
    move_content(frame, i);
    uint64_t t2 = host_clock_ns();
    enc.encode(frame, t2, false);
    uint64_t t3 = host_clock_ns();
    if (i < 0) continue;  // warm-up
    grab_ns.push_back(t1 - t0);
    enc_ns.push_back(t3 - t2);
    total_ns.push_back((t1 - t0) + (t3 - t2));
  }
  Stats g = stats(grab_ns), e = stats(enc_ns), t = stats(total_ns);
  std::printf(
      "  %-6s %4dx%-4d  tick %6.2f / %6.2f ms   grab+convert %6.2f / %6.2f   encode %6.2f / %6.2f   (%5.0f "
      "fps max)\n",
      p.name, size.width, size.height, t.median, t.p95, g.median, g.p95, e.median, e.p95, 1000.0 / t.median);
}

// A still screen: each tick's grab finds nothing new and the encoder gets a repeat, which
// goes out as a stand-in, or (for comparison) through x264 as if it were a new picture.
void still_cost(const Preset& p, int ticks) {
  for (bool through_x264 : {false, true}) {
    std::string error;
    auto screen = X11Screen::open(&error);
    if (!screen) {
      std::printf("  %s: %s\n", p.name, error.c_str());
      return;
    }
    const Monitor& mon = screen->monitor();
    Size size = capture_size(mon.width, mon.height, std::max(p.width, p.height));
    if (!screen->attach(size, &error)) {
      std::printf("  %s: %s\n", p.name, error.c_str());
      return;
    }
    std::atomic<int> frames{0};
    H264Encoder enc(size.width, size.height, 60, encoder_bitrate_bps(p.kbps), count_frame,
                    NativeLog{nullptr, &frames});
    I420Frame frame;
    std::vector<uint64_t> tick_ns;
    for (int i = -10; i < ticks; ++i) {
      uint64_t t0 = host_clock_ns(), taken = 0;
      ScreenSource::Grab g = screen->grab(frame, &taken);
      if (g == ScreenSource::Grab::kFrame) move_content(frame, 0);  // some detail to settle on
      enc.encode(frame, t0, false, g == ScreenSource::Grab::kSame && !through_x264);
      if (i >= 0) tick_ns.push_back(host_clock_ns() - t0);
    }
    Stats t = stats(tick_ns);
    std::printf("  %-6s %4dx%-4d  still tick %6.3f / %6.3f ms  (%s)\n", p.name, size.width, size.height, t.median,
                t.p95, through_x264 ? "x264 encodes every repeat" : "repeats as stand-ins");
  }
}

void sustained(const Preset& p, double seconds) {
  std::atomic<int> frames{0};
  tc_capture* cap = tc_capture_create(p.width, p.height, 60, p.kbps, count_frame, nullptr, nullptr, &frames);
  if (tc_capture_start(cap) != 0) {
    std::printf("  %s: start failed\n", p.name);
    tc_capture_destroy(cap);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int a = frames.load();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  int b = frames.load();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  tc_capture_destroy(cap);
  std::printf("  %-6s sustained %5.1f fps of 60 (static screen, paced)\n", p.name, (b - a) / secs);
}

void run_screen(int w, int h, int ticks) {
  tc_test::XvfbServer x(w, h);
  setenv("DISPLAY", x.display().c_str(), 1);
  x.fill(0x3366cc);
  std::printf("screen %dx%d (Xvfb), tick = median / p95 over %d ticks, content moving:\n", w, h, ticks);
  for (const Preset& p : kPresets) tick_cost(x, p, ticks);
  std::printf("still screen:\n");
  for (const Preset& p : kPresets) still_cost(p, ticks);
  for (const Preset& p : kPresets) sustained(p, 3.0);
}

}  // namespace

int main(int argc, char** argv) {
  int ticks = argc > 1 ? std::atoi(argv[1]) : 120;
  std::printf("capture_bench: x264 ultrafast/zerolatency baseline, %u cores\n",
              std::thread::hardware_concurrency());
  // Every preset from a screen at least as large as the largest preset: all but p2160 scale down.
  run_screen(3840, 2160, ticks);
  // The common case of a screen that matches the preset: no scaling.
  run_screen(1920, 1080, ticks);
  return 0;
}
