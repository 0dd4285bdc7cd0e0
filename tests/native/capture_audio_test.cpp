// System audio through the flat interface, against a private PulseAudio null sink, and
// the restart schedule when the sound server goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <future>
#include <thread>

#include "capture_harness.h"
#include "clock.h"
#include "support/process.h"
#include "support/pulse.h"
#include "support/xvfb.h"

namespace tc_test {
namespace {

using namespace std::chrono_literals;

struct Tone {
  double freq = 0;
  double rms = 0;
};

// Frequency from the median period between rising zero crossings, and level as the median
// RMS of 10 ms blocks, of one channel of interleaved stereo. Medians keep a short gap in
// playback (a starved player on a busy machine) from skewing either figure.
Tone measure(const std::vector<float>& stereo, size_t from, size_t frames, int channel) {
  auto at = [&](size_t i) { return stereo[2 * i + channel]; };
  std::vector<double> periods, blocks;
  double last_rise = -1;
  for (size_t i = from + 1; i < from + frames; ++i) {
    if (at(i - 1) < 0 && at(i) >= 0) {
      double rise = static_cast<double>(i - 1) + at(i - 1) / (at(i - 1) - at(i));
      if (last_rise >= 0) periods.push_back(rise - last_rise);
      last_rise = rise;
    }
  }
  for (size_t b = from; b + 480 <= from + frames; b += 480) {
    double sq = 0;
    for (size_t i = b; i < b + 480; ++i) sq += static_cast<double>(at(i)) * at(i);
    blocks.push_back(std::sqrt(sq / 480));
  }
  if (periods.empty() || blocks.empty()) return {};
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  std::nth_element(blocks.begin(), blocks.begin() + blocks.size() / 2, blocks.end());
  return {48000.0 / periods[periods.size() / 2], blocks[blocks.size() / 2]};
}

// The first frame where the signal is clearly on.
std::optional<size_t> onset(const std::vector<float>& stereo) {
  for (size_t i = 0; i < stereo.size() / 2; ++i)
    if (std::fabs(stereo[2 * i]) > 0.05f || std::fabs(stereo[2 * i + 1]) > 0.05f) return i;
  return std::nullopt;
}

class CaptureAudio : public ::testing::Test {
 protected:
  void start_servers(int sink_channels) {
    x_ = std::make_unique<XvfbServer>(320, 240);
    pulse_ = std::make_unique<PulseServer>(sink_channels);
    display_ = std::make_unique<ScopedEnv>("DISPLAY", x_->display());
    server_ = std::make_unique<ScopedEnv>("PULSE_SERVER", pulse_->server());
  }

  // Records until `frames` frames past the tone's onset (plus 0.1 s settling) are in.
  std::vector<float> record_tone(CaptureHarness& h, size_t* start, size_t frames) {
    std::vector<float> got;
    bool ok = eventually(
        [&] {
          got = h.audio_samples();
          auto on = onset(got);
          if (!on) return false;
          *start = *on + 4800;
          return got.size() / 2 >= *start + frames;
        },
        10s);
    EXPECT_TRUE(ok) << "audio frames: " << got.size() / 2;
    return got;
  }

  std::unique_ptr<XvfbServer> x_;
  std::unique_ptr<PulseServer> pulse_;
  std::unique_ptr<ScopedEnv> display_, server_;
};

TEST_F(CaptureAudio, StereoSineArrivesAtItsFrequencyAndLevel) {
  start_servers(2);
  CaptureHarness h(CaptureHarness::Options{});
  ASSERT_EQ(h.start(), 0);
  // Left 440 Hz at 0.5 peak, right 880 Hz at 0.25: the channels stay apart.
  auto left = sine(440, 0.5, 2.0), right = sine(880, 0.25, 2.0);
  std::vector<float> stereo(2 * left.size());
  for (size_t i = 0; i < left.size(); ++i) {
    stereo[2 * i] = left[i];
    stereo[2 * i + 1] = right[i];
  }
  auto player = pulse_->play(stereo, 2);
  size_t start = 0;
  auto got = record_tone(h, &start, 24000);
  if (HasFailure()) return;
  Tone l = measure(got, start, 24000, 0), r = measure(got, start, 24000, 1);
  EXPECT_NEAR(l.freq, 440, 2);
  EXPECT_NEAR(r.freq, 880, 4);
  EXPECT_NEAR(l.rms, 0.5 / std::sqrt(2.0), 0.03);
  EXPECT_NEAR(r.rms, 0.25 / std::sqrt(2.0), 0.02);

  // Timestamps are on the host clock, recent and increasing.
  auto chunks = h.audio();
  uint64_t now = trellicast::native::host_clock_ns();
  EXPECT_LT(now - chunks.back().timestamp_ns, 1'000'000'000u);
  for (size_t i = 1; i < chunks.size(); ++i) EXPECT_GT(chunks[i].timestamp_ns, chunks[i - 1].timestamp_ns);
}

TEST_F(CaptureAudio, MonoSourceGivesIdenticalChannels) {
  start_servers(1);
  CaptureHarness h(CaptureHarness::Options{});
  ASSERT_EQ(h.start(), 0);
  auto player = pulse_->play(sine(440, 0.5, 2.0), 1);
  size_t start = 0;
  auto got = record_tone(h, &start, 24000);
  if (HasFailure()) return;
  for (size_t i = 0; i < got.size() / 2; ++i) ASSERT_EQ(got[2 * i], got[2 * i + 1]) << i;
  Tone t = measure(got, start, 24000, 0);
  EXPECT_NEAR(t.freq, 440, 2);
  EXPECT_NEAR(t.rms, 0.5 / std::sqrt(2.0), 0.03);
}

TEST_F(CaptureAudio, FollowsTheDefaultOutputWhenItChanges) {
  start_servers(2);
  CaptureHarness h(CaptureHarness::Options{});
  ASSERT_EQ(h.start(), 0);
  // Another output (mono, so the channel layout changes too) becomes the default while
  // capturing; what plays there is what the stream carries, without a restart.
  ASSERT_TRUE(pulse_->pactl({"load-module", "module-null-sink", "sink_name=tc_other", "channels=1",
                             "format=float32le", "rate=48000"}));
  ASSERT_TRUE(pulse_->pactl({"set-default-sink", "tc_other"}));
  std::this_thread::sleep_for(300ms);  // the switch is followed asynchronously
  auto player = pulse_->play(sine(660, 0.5, 3.0), 1, "tc_other");
  size_t start = 0;
  auto got = record_tone(h, &start, 24000);
  if (HasFailure()) return;
  Tone l = measure(got, start, 24000, 0), r = measure(got, start, 24000, 1);
  EXPECT_NEAR(l.freq, 660, 3);
  EXPECT_NEAR(r.freq, 660, 3);
  EXPECT_NEAR(l.rms, 0.5 / std::sqrt(2.0), 0.03);
  EXPECT_FALSE(h.has_log("auto-restarting"));
}

std::vector<std::string> restart_lines(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (auto& l : log)
    if (l.rfind("capture stream", 0) == 0) out.push_back(l);
  return out;
}

TEST_F(CaptureAudio, RestartedSoundServerIsPickedUp) {
  start_servers(2);
  CaptureHarness h(CaptureHarness::Options{});
  ASSERT_EQ(h.start(), 0);
  ASSERT_TRUE(h.wait_video(3, 10s));

  pulse_->kill();
  ASSERT_TRUE(h.wait_log("capture stream restart: attempt 1 in 1s", 5s));
  size_t frames_in_outage = h.video_count();
  pulse_->start();
  ASSERT_TRUE(h.wait_log("capture stream restart: success — capture resumed", 5s));
  // The pacing kept encoding the last frame through the outage.
  EXPECT_GT(h.video_count(), frames_in_outage + 10);

  auto lines = restart_lines(h.log_lines());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("capture stream stopped (system) — domain=PulseAudio code=", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("\" — auto-restarting"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("failureReason"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "capture stream restart: attempt 1 in 1s");

  // Sound flows again from the new server.
  size_t before = h.audio_samples().size() / 2;
  auto player = pulse_->play(sine(440, 0.5, 1.0), 1);
  bool heard = eventually(
      [&] {
        auto got = h.audio_samples();
        for (size_t i = before; i < got.size() / 2; ++i)
          if (std::fabs(got[2 * i]) > 0.3f) return true;
        return false;
      },
      5s);
  EXPECT_TRUE(heard);
}

TEST_F(CaptureAudio, GivesUpAfterFiveFailedRestarts) {
  start_servers(2);
  CaptureHarness h(CaptureHarness::Options{});
  ASSERT_EQ(h.start(), 0);
  ASSERT_TRUE(h.wait_video(3, 10s));
  auto killed = std::chrono::steady_clock::now();
  pulse_->kill();
  ASSERT_TRUE(h.wait_log("capture stream restart: giving up after 5 attempts; stopping pace timer", 20s));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  EXPECT_GT(took, 8.5);  // 1 s, then 2 s after each of four failures
  EXPECT_LT(took, 14.0);

  auto lines = restart_lines(h.log_lines());
  std::vector<std::string> want = {"capture stream restart: attempt 1 in 1s",
                                   "capture stream restart: attempt 2 in 2s",
                                   "capture stream restart: attempt 3 in 2s",
                                   "capture stream restart: attempt 4 in 2s",
                                   "capture stream restart: attempt 5 in 2s",
                                   "capture stream restart: giving up after 5 attempts; stopping pace timer"};
  ASSERT_EQ(lines.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i + 1], want[i]);
  int refused = 0;
  for (auto& l : h.log_lines())
    if (l.rfind("start capture failed: ", 0) == 0) ++refused;
  EXPECT_EQ(refused, 5);

  // Given up: the pacing has ended and nothing more is delivered.
  std::this_thread::sleep_for(200ms);
  size_t frames = h.video_count();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.video_count(), frames);

  // A new start after giving up works again.
  pulse_->start();
  EXPECT_EQ(h.start(), 0);
  EXPECT_TRUE(h.wait_video(frames + 3, 10s));
}

TEST_F(CaptureAudio, DestroyDuringPendingRestartIsClean) {
  start_servers(2);
  CaptureHarness h(CaptureHarness::Options{});
  ASSERT_EQ(h.start(), 0);
  ASSERT_TRUE(h.wait_video(3, 10s));
  pulse_->kill();
  ASSERT_TRUE(h.wait_log("capture stream restart: attempt 1 in 1s", 5s));
  auto t0 = std::chrono::steady_clock::now();
  h.destroy();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);  // does not wait for the attempt
  size_t lines = h.log_lines().size();
  pulse_->start();
  std::this_thread::sleep_for(1500ms);  // past the moment the attempt was due
  EXPECT_EQ(h.log_lines().size(), lines);
}

// A restart attempt that hangs on a sound server that stopped answering (SIGSTOP) does
// not hold destroy up past the 5 s stop allows, and calls nothing back afterwards.
TEST_F(CaptureAudio, DestroyReturnsWhenARestartHangsOnTheSoundServer) {
  start_servers(2);
  CaptureHarness h(CaptureHarness::Options{});
  ASSERT_EQ(h.start(), 0);
  ASSERT_TRUE(h.wait_video(3, 10s));
  auto screen_opened = [&] {
    int n = 0;
    for (auto& l : h.log_lines())
      if (l.rfind("capture 320x240 -> encoded", 0) == 0) ++n;
    return n;
  };
  ASSERT_EQ(screen_opened(), 1);

  pulse_->signal(SIGSTOP);
  x_->kill();  // the stream is lost; the attempt finds the screen again, then waits on the sound server
  x_->restart(320, 240);
  ASSERT_TRUE(eventually([&] { return screen_opened() == 2; }, 12s));
  std::this_thread::sleep_for(200ms);

  auto t0 = std::chrono::steady_clock::now();
  auto destroyed = std::async(std::launch::async, [&] { h.destroy(); });
  bool returned = destroyed.wait_for(9s) == std::future_status::ready;
  auto took = std::chrono::steady_clock::now() - t0;
  pulse_->signal(SIGCONT);
  destroyed.wait();
  ASSERT_TRUE(returned) << "destroy waited for the hung sound server";
  EXPECT_LT(took, 6500ms);
  EXPECT_TRUE(h.has_log("capture stop: gave up after 5 s waiting for the restart attempt"));
  size_t lines = h.log_lines().size(), chunks = h.audio().size();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(h.log_lines().size(), lines);
  EXPECT_EQ(h.audio().size(), chunks);
}

}  // namespace
}  // namespace tc_test
