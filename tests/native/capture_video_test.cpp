// Screen capture and H.264 through the flat interface, against a real Xvfb.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <algorithm>
#include <ctime>
#include <future>
#include <memory>
#include <thread>

#include "capture_harness.h"
#include "h264_decode.h"
#include "noise_painter.h"
#include "support/process.h"
#include "support/xvfb.h"
// Last: Xlib's macros clash with names in the headers above.
#include "x11_painter.h"

namespace tc_test {
namespace {

using namespace std::chrono_literals;

CaptureHarness::Options video_only(int32_t w, int32_t h, int32_t fps = 30) {
  CaptureHarness::Options o;
  o.width = w;
  o.height = h;
  o.fps = fps;
  o.audio = false;
  return o;
}

struct SizeCase {
  int screen_w, screen_h;
  int32_t req_w, req_h;  // the larger side bounds the capture
  uint32_t want_w, want_h;
};

TEST(CaptureVideo, CaptureSizeFollowsTheBound) {
  const SizeCase cases[] = {
      {2560, 1440, 1920, 1080, 1920, 1080}, {1440, 2560, 1920, 1080, 1080, 1920},
      {1512, 982, 1920, 1080, 1512, 982},   {1512, 982, 3840, 2160, 1512, 982},
      {3440, 1440, 1920, 1080, 1920, 803},  // truncated, not rounded to even
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.screen_w) + "x" + std::to_string(c.screen_h));
    XvfbServer x(c.screen_w, c.screen_h);
    ScopedEnv display("DISPLAY", x.display());
    CaptureHarness h(video_only(c.req_w, c.req_h, 10));
    ASSERT_EQ(h.start(), 0);
    ASSERT_TRUE(h.wait_video(1, 10s));
    VideoUnit first = h.video()[0];
    EXPECT_EQ(first.width, c.want_w);
    EXPECT_EQ(first.height, c.want_h);
    std::string line = "capture " + std::to_string(c.screen_w) + "x" + std::to_string(c.screen_h) +
                       " -> encoded " + std::to_string(c.want_w) + "x" + std::to_string(c.want_h);
    EXPECT_TRUE(h.has_log(line)) << line;
    // H.264 4:2:0 cannot code an odd side: the picture is padded by one line to the even size.
    H264Decoder dec;
    std::string err;
    auto pic = dec.decode(first.data, &err);
    ASSERT_TRUE(pic) << err;
    EXPECT_EQ(pic->width, static_cast<int>((c.want_w + 1) & ~1u));
    EXPECT_EQ(pic->height, static_cast<int>((c.want_h + 1) & ~1u));
  }
}

// Decodes every unit in order and returns the last picture.
std::optional<DecodedPicture> decode_all(H264Decoder& dec, const std::vector<VideoUnit>& units, size_t from) {
  std::optional<DecodedPicture> last;
  for (size_t i = from; i < units.size(); ++i)
    if (auto p = dec.decode(units[i].data)) last = std::move(p);
  return last;
}

TEST(CaptureVideo, ScreenColourSurvivesCaptureEncodeDecode) {
  XvfbServer x(640, 360);
  ScopedEnv display("DISPLAY", x.display());
  x.fill(0x000000);
  CaptureHarness h(video_only(640, 360));
  ASSERT_EQ(h.start(), 0);
  H264Decoder dec;
  size_t decoded = 0;
  const uint32_t colours[] = {0x3366cc, 0xff0000, 0x00ff00, 0x0000ff, 0xffffff, 0x808080, 0xd2a050};
  for (uint32_t colour : colours) {
    SCOPED_TRACE(colour);
    x.fill(colour);
    Rgb want{static_cast<int>(colour >> 16), static_cast<int>((colour >> 8) & 0xff),
             static_cast<int>(colour & 0xff)};
    Rgb got;
    std::optional<DecodedPicture> pic;
    // The encoder reaches the flat colour within a few frames of the change.
    bool matched = eventually(
        [&] {
          auto units = h.video();
          auto p = decode_all(dec, units, decoded);
          decoded = units.size();
          if (!p) return false;
          pic = std::move(p);
          got = pic->rgb_at(20, 20);  // a corner, away from the cursor in the middle
          return std::abs(got.r - want.r) <= 6 && std::abs(got.g - want.g) <= 6 &&
                 std::abs(got.b - want.b) <= 6;
        },
        5s);
    EXPECT_TRUE(matched) << "got " << got.r << "," << got.g << "," << got.b;
    ASSERT_TRUE(pic);
    EXPECT_TRUE(pic->full_range);
    EXPECT_TRUE(pic->bt709);
  }
}

TEST(CaptureVideo, AccessUnitsAreAnnexBWithParameterSetsBeforeKeyframesOnly) {
  XvfbServer x(320, 240);
  ScopedEnv display("DISPLAY", x.display());
  CaptureHarness h(video_only(320, 240));
  ASSERT_EQ(h.start(), 0);
  ASSERT_TRUE(h.wait_video(10, 10s));
  auto units = h.video();

  NalScan first = scan_annexb(units[0].data);
  ASSERT_TRUE(first.ok);
  ASSERT_GE(first.types.size(), 3u);
  EXPECT_EQ(first.types[0], 7);                                                  // SPS
  EXPECT_EQ(first.types[1], 8);                                                  // PPS
  for (size_t i = 2; i < first.types.size(); ++i) EXPECT_EQ(first.types[i], 5);  // IDR slices
  // Constrained Baseline: profile_idc 66 with constraint_set1 (what WebRTC receivers expect).
  const std::vector<uint8_t>& au = units[0].data;
  ASSERT_GT(au.size(), 7u);
  EXPECT_EQ(au[5], 66);
  EXPECT_TRUE(au[6] & 0x40);
  EXPECT_TRUE(units[0].keyframe);
  EXPECT_EQ(units[0].width, 320u);
  EXPECT_EQ(units[0].height, 240u);

  for (size_t i = 1; i < units.size(); ++i) {
    SCOPED_TRACE(i);
    NalScan s = scan_annexb(units[i].data);
    ASSERT_TRUE(s.ok);
    EXPECT_FALSE(units[i].keyframe);  // no keyframe interval
    for (int t : s.types) EXPECT_EQ(t, 1);
    EXPECT_GT(units[i].timestamp_ns, units[i - 1].timestamp_ns);
  }
}

TEST(CaptureVideo, KeyframeRequestsYieldOneKeyframeWithParameterSets) {
  XvfbServer x(320, 240);
  ScopedEnv display("DISPLAY", x.display());
  CaptureHarness h(video_only(320, 240));
  ASSERT_EQ(h.start(), 0);
  ASSERT_TRUE(h.wait_video(5, 10s));
  size_t before = h.video_count();
  // Several requests before the next tick make one keyframe.
  tc_capture_request_keyframe(h.cap());
  tc_capture_request_keyframe(h.cap());
  tc_capture_request_keyframe(h.cap());
  ASSERT_TRUE(h.wait_video(before + 10, 10s));
  auto units = h.video();
  int keyframes = 0;
  for (size_t i = before; i < units.size(); ++i) {
    if (!units[i].keyframe) continue;
    ++keyframes;
    NalScan s = scan_annexb(units[i].data);
    ASSERT_TRUE(s.ok);
    ASSERT_GE(s.types.size(), 3u);
    EXPECT_EQ(s.types[0], 7);
    EXPECT_EQ(s.types[1], 8);
    EXPECT_EQ(s.types[2], 5);
  }
  EXPECT_EQ(keyframes, 1);
  // Still decodable from that keyframe on.
  H264Decoder dec;
  size_t key = before;
  while (!units[key].keyframe) ++key;
  for (size_t i = key; i < units.size(); ++i) EXPECT_TRUE(dec.decode(units[i].data)) << i;
}

TEST(CaptureVideo, StaticScreenStillGivesFpsFramesPerSecond) {
  XvfbServer x(320, 240);
  ScopedEnv display("DISPLAY", x.display());
  x.fill(0x202020);
  const int fps = 60;  // the rate every preset streams at
  CaptureHarness h(video_only(320, 240, fps));
  ASSERT_EQ(h.start(), 0);
  ASSERT_TRUE(h.wait_video(5, 10s));
  size_t a = h.video_count();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  size_t b = h.video_count();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double rate = static_cast<double>(b - a) / secs;
  // Paced, not bursting: close to fps, never above it (loose below for busy machines and
  // sanitizer builds).
  EXPECT_GT(rate, fps * 0.75);
  EXPECT_LT(rate, fps * 1.05);
}

// A small change on a still screen is in the next frame: before it come at most the units
// already under way when it was drawn (one being encoded, one waiting, one being grabbed),
// and every unit after it keeps it.
TEST(CaptureVideo, AChangeOnAStillScreenIsInTheNextFrame) {
  XvfbServer x(320, 240);
  ScopedEnv display("DISPLAY", x.display());
  x.fill(0x202020);
  X11Painter painter(x.display());
  CaptureHarness h(video_only(320, 240, 30));
  ASSERT_EQ(h.start(), 0);
  H264Decoder dec;
  size_t decoded = 0;
  const uint32_t colours[] = {0xff0000, 0x00ff00, 0xffffff, 0x0000ff};
  int spot = 0;
  for (uint32_t colour : colours) {
    SCOPED_TRACE(colour);
    // Still long enough for repeats to cost next to nothing.
    ASSERT_TRUE(h.wait_video(decoded + 30, 10s));
    const int left = 32 + 64 * spot++, top = 40;
    painter.rect(colour, left, top, 32, 32);
    const size_t drawn = h.video_count();
    ASSERT_TRUE(h.wait_video(drawn + 10, 10s));
    auto units = h.video();
    std::optional<size_t> first;
    for (; decoded < units.size(); ++decoded) {
      std::string error;
      auto pic = dec.decode(units[decoded].data, &error);
      ASSERT_TRUE(pic) << "unit " << decoded << ": " << error;
      Rgb got = pic->rgb_at(left + 16, top + 16);
      bool shows = std::abs(got.r - static_cast<int>(colour >> 16)) <= 16 &&
                   std::abs(got.g - static_cast<int>((colour >> 8) & 0xff)) <= 16 &&
                   std::abs(got.b - static_cast<int>(colour & 0xff)) <= 16;
      if (shows && !first) first = decoded;
      if (first) {
        EXPECT_TRUE(shows) << "unit " << decoded << " lost the change";
      }
    }
    ASSERT_TRUE(first) << "the change never came";
    EXPECT_LE(*first, drawn + 3) << "it came " << *first - drawn << " units after it was drawn";
  }
}

TEST(CaptureLifecycle, StartStopAndNullObjects) {
  EXPECT_EQ(tc_capture_start(nullptr), -1);
  tc_capture_stop(nullptr);
  tc_capture_destroy(nullptr);
  tc_capture_request_keyframe(nullptr);

  XvfbServer x(320, 240);
  ScopedEnv display("DISPLAY", x.display());
  CaptureHarness h(video_only(320, 240));
  tc_capture_stop(h.cap());  // never started: nothing to do
  ASSERT_EQ(h.start(), 0);
  EXPECT_EQ(h.start(), -1);  // already running; the running capture goes on
  ASSERT_TRUE(h.wait_video(3, 10s));
  tc_capture_stop(h.cap());
  tc_capture_stop(h.cap());
  size_t after_stop = h.video_count();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.video_count(), after_stop);

  // Started again: a new session, so a keyframe first.
  ASSERT_EQ(h.start(), 0);
  ASSERT_TRUE(h.wait_video(after_stop + 1, 10s));
  EXPECT_TRUE(h.video()[after_stop].keyframe);
}

TEST(CaptureLifecycle, StartFailsWithoutDisplay) {
  ScopedEnv display("DISPLAY", ":4095");
  CaptureHarness h(video_only(320, 240));
  EXPECT_EQ(h.start(), -1);
  EXPECT_TRUE(h.has_log("display query failed: cannot open X display \":4095\""));
  EXPECT_FALSE(tc_capture_has_screen_permission());
  EXPECT_FALSE(tc_capture_request_screen_permission());
  EXPECT_EQ(tc_capture_request_screen_access(), TC_SCREEN_UNREACHABLE);  // no dialog here to refuse

  XvfbServer x(320, 240);
  ScopedEnv good("DISPLAY", x.display());
  EXPECT_TRUE(tc_capture_has_screen_permission());
  EXPECT_TRUE(tc_capture_request_screen_permission());
  EXPECT_EQ(h.start(), 0);  // a failed start leaves the object usable
  h.destroy();              // before the environment changes back under its threads
}

TEST(CaptureLifecycle, StartFailsWithoutSoundServerWhenAudioIsWanted) {
  XvfbServer x(320, 240);
  TempDir dir;
  ScopedEnv display("DISPLAY", x.display());
  ScopedEnv pulse("PULSE_SERVER", "unix:" + dir.path() + "/none");
  CaptureHarness::Options o = video_only(320, 240);
  o.audio = true;
  CaptureHarness h(o);
  EXPECT_EQ(h.start(), -1);
  EXPECT_TRUE(h.has_log("start capture failed: "));
}

}  // namespace
}  // namespace tc_test

namespace tc_test {
namespace {

TEST(CaptureVideo, LostXServerRestartsAndNewScreenSizeStartsANewSession) {
  XvfbServer x(320, 240);
  ScopedEnv display("DISPLAY", x.display());
  CaptureHarness h(video_only(640, 360));
  ASSERT_EQ(h.start(), 0);
  ASSERT_TRUE(h.wait_video(3, 10s));

  x.kill();
  ASSERT_TRUE(h.wait_log("capture stream restart: attempt 1 in 1s", 5s));
  EXPECT_TRUE(h.has_log("capture stream stopped (system) — domain=X11 "));
  size_t during = h.video_count();
  x.restart(640, 480);  // same display, new size
  ASSERT_TRUE(h.wait_log("capture stream restart: success — capture resumed", 8s));
  EXPECT_GT(h.video_count(), during + 5);  // the last frame kept going out meanwhile
  EXPECT_TRUE(h.has_log("capture 640x480 -> encoded 640x480"));

  ASSERT_TRUE(eventually([&] { return h.video().back().width == 640; }, 5s));
  auto units = h.video();
  size_t first_new = 0;
  while (units[first_new].width != 640) ++first_new;
  EXPECT_TRUE(units[first_new].keyframe);
  EXPECT_EQ(units[first_new].height, 480u);
  EXPECT_EQ(units[first_new - 1].width, 320u);
}

}  // namespace
}  // namespace tc_test

namespace tc_test {
namespace {

// An X server that stops answering (SIGSTOP) while the pacing thread is inside a grab:
// destroy still returns after the 5 s stop allows, says what it left behind, and nothing
// reaches the callbacks afterwards, also once the server answers again.
TEST(CaptureLifecycle, DestroyReturnsWhenTheXServerHangs) {
  XvfbServer x(320, 240);
  ScopedEnv display("DISPLAY", x.display());
  CaptureHarness h(video_only(320, 240));
  ASSERT_EQ(h.start(), 0);
  ASSERT_TRUE(h.wait_video(3, 10s));

  x.signal(SIGSTOP);
  std::this_thread::sleep_for(300ms);  // the next grab is now waiting for an answer
  auto t0 = std::chrono::steady_clock::now();
  auto destroyed = std::async(std::launch::async, [&] { h.destroy(); });
  bool returned = destroyed.wait_for(9s) == std::future_status::ready;
  auto took = std::chrono::steady_clock::now() - t0;
  x.signal(SIGCONT);  // lets a destroy that is still waiting finish, so the test can end
  destroyed.wait();
  ASSERT_TRUE(returned) << "destroy waited for the hung X server";
  EXPECT_LT(took, 6500ms);
  EXPECT_TRUE(h.has_log("capture stop: gave up after 5 s waiting for the pacing thread")) << [&] {
    std::string all;
    for (auto& l : h.log_lines()) all += l + "\n";
    return all;
  }();

  size_t units = h.video_count(), lines = h.log_lines().size();
  std::this_thread::sleep_for(500ms);  // what was left behind ends now
  EXPECT_EQ(h.video_count(), units);
  EXPECT_EQ(h.log_lines().size(), lines);
}

}  // namespace
}  // namespace tc_test

namespace tc_test {
namespace {

uint64_t host_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// What the units stamped within [from, to) amount to.
struct Window {
  size_t units = 0;
  size_t keyframes = 0;
  double kbit_per_s = 0;
  double fps = 0;
};
Window window(const std::vector<VideoUnit>& units, uint64_t from, uint64_t to) {
  Window w;
  uint64_t bytes = 0;
  for (const VideoUnit& u : units) {
    if (u.timestamp_ns < from || u.timestamp_ns >= to) continue;
    ++w.units;
    w.keyframes += u.keyframe ? 1 : 0;
    bytes += u.data.size();
  }
  const double secs = static_cast<double>(to - from) / 1e9;
  w.kbit_per_s = static_cast<double>(bytes) * 8 / 1000 / secs;
  w.fps = static_cast<double>(w.units) / secs;
  return w;
}

// A screen of moving noise, captured at 30 fps and 1500 kbit/s: the encoder spends all it may.
class CaptureRate : public ::testing::Test {
 protected:
  void SetUp() override {
    CaptureHarness::Options o = video_only(320, 240, 30);
    o.kbps = 1500;
    h = std::make_unique<CaptureHarness>(o);
    ASSERT_EQ(h->start(), 0);
    ASSERT_TRUE(h->wait_video(1, 10s));
    std::this_thread::sleep_for(2s);  // past the first keyframe's share of the buffer
  }
  void TearDown() override { h.reset(); }

  XvfbServer x{320, 240};
  ScopedEnv display{"DISPLAY", x.display()};
  NoisePainter noise{x.display(), 60};
  std::unique_ptr<CaptureHarness> h;
};

TEST_F(CaptureRate, ALowerBitrateTakesHoldWithinASecondInTheSameSession) {
  const uint64_t changed = host_now_ns();
  const Window before = window(h->video(), changed - 1'000'000'000, changed);
  ASSERT_EQ(tc_capture_set_video_bitrate(h->cap(), 400), 0);
  std::this_thread::sleep_for(3s);
  const auto units = h->video();
  const Window after = window(units, changed + 1'000'000'000, changed + 3'000'000'000);

  // Noise takes all of the old rate, and at most the one-second cap of the new one. (x264
  // budgets per picture: pictures a busy machine drops take their share with them.)
  EXPECT_GT(before.kbit_per_s, 1500 * 0.7 * std::min(1.0, before.fps / 30)) << before.kbit_per_s;
  EXPECT_LT(after.kbit_per_s, 400 * 1.25) << after.kbit_per_s;
  EXPECT_GT(after.kbit_per_s, 400 * 0.5) << after.kbit_per_s;
  // No new session: no keyframe, no parameter sets, and the pictures keep their rate.
  const Window since = window(units, changed, changed + 3'000'000'000);
  EXPECT_EQ(since.keyframes, 0u);
  EXPECT_GT(after.fps, 30 * 0.75);
  for (const VideoUnit& u : units) {
    if (u.timestamp_ns < changed) continue;
    for (int t : scan_annexb(u.data).types) EXPECT_EQ(t, 1);
  }
  // Back up: the rate follows.
  const uint64_t raised = host_now_ns();
  ASSERT_EQ(tc_capture_set_video_bitrate(h->cap(), 1500), 0);
  std::this_thread::sleep_for(3s);
  const Window up = window(h->video(), raised + 1'000'000'000, raised + 3'000'000'000);
  EXPECT_GT(up.kbit_per_s, 1500 * 0.7 * std::min(1.0, up.fps / 30)) << up.kbit_per_s;
  EXPECT_EQ(window(h->video(), raised, raised + 3'000'000'000).keyframes, 0u);
}

TEST_F(CaptureRate, HalfTheFrameRateHalvesThePicturesAndTheRateStaysPerSecond) {
  const uint64_t changed = host_now_ns();
  ASSERT_EQ(tc_capture_set_video_frame_rate(h->cap(), 15), 0);
  ASSERT_EQ(tc_capture_set_video_bitrate(h->cap(), 600), 0);  // as many bits a picture as this noise takes
  std::this_thread::sleep_for(3s);
  const auto units = h->video();
  const Window after = window(units, changed + 1'000'000'000, changed + 3'000'000'000);
  EXPECT_GT(after.fps, 15 * 0.75) << after.fps;
  EXPECT_LT(after.fps, 15 * 1.1) << after.fps;
  // The rate is per second, whatever the number of pictures.
  EXPECT_GT(after.kbit_per_s, 600 * 0.7 * std::min(1.0, after.fps / 15)) << after.kbit_per_s;
  EXPECT_LT(after.kbit_per_s, 600 * 1.25) << after.kbit_per_s;
  EXPECT_EQ(window(units, changed, changed + 3'000'000'000).keyframes, 0u);
  // Every 2nd tick of the 30 fps clock: gaps of about 67 ms, stamps still strictly increasing.
  std::vector<uint64_t> gaps;
  for (size_t i = 1; i < units.size(); ++i) {
    EXPECT_GT(units[i].timestamp_ns, units[i - 1].timestamp_ns) << i;
    if (units[i - 1].timestamp_ns >= changed + 500'000'000) gaps.push_back(units[i].timestamp_ns - units[i - 1].timestamp_ns);
  }
  ASSERT_FALSE(gaps.empty());
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<ptrdiff_t>(gaps.size() / 2), gaps.end());
  EXPECT_GT(gaps[gaps.size() / 2], 55'000'000u);

  const uint64_t restored = host_now_ns();
  ASSERT_EQ(tc_capture_set_video_frame_rate(h->cap(), 30), 0);
  std::this_thread::sleep_for(2s);
  EXPECT_GT(window(h->video(), restored + 500'000'000, restored + 2'000'000'000).fps, 30 * 0.75);
}

TEST(CaptureRateArguments, OutOfRangeIsRefused) {
  EXPECT_EQ(tc_capture_set_video_bitrate(nullptr, 1000), -1);
  EXPECT_EQ(tc_capture_set_video_frame_rate(nullptr, 30), -1);
  CaptureHarness h(video_only(320, 240, 30));  // never started: settings wait for the first session
  for (int32_t fps : {0, -1, 31}) EXPECT_EQ(tc_capture_set_video_frame_rate(h.cap(), fps), -1) << fps;
  EXPECT_EQ(tc_capture_set_video_frame_rate(h.cap(), 1), 0);
  EXPECT_EQ(tc_capture_set_video_frame_rate(h.cap(), 30), 0);
  EXPECT_EQ(tc_capture_set_video_bitrate(h.cap(), 0), 0);  // the 100 kbit/s floor of create
}

}  // namespace
}  // namespace tc_test
