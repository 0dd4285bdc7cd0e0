// A live session against the real capture (Xvfb + PulseAudio) and the local
// ingest: the ingest dies while live.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>

#include "commands/stream.h"
#include "support/ingest.h"
#include "support/log_capture.h"
#include "support/pulse.h"
#include "support/recording_app.h"
#include "support/xvfb.h"
#include "stream/publisher.h"

namespace trellicast {
namespace {

using namespace std::chrono_literals;

TEST(LiveStream, IngestKilledWhileLiveEndsInExactlyOneErrorAndStopStillRuns) {
  tc_test::XvfbServer xvfb(1920, 1080);
  tc_test::PulseServer pulse;
  tc_test::ScopedEnv display("DISPLAY", xvfb.display());
  tc_test::ScopedEnv sound("PULSE_SERVER", pulse.server());
  tc_test::ScopedEnv loopback("TRELLICAST_ICE_LOOPBACK", "1");
  tc_test::LogCapture logs;
  auto app = std::make_shared<tc_test::RecordingApp>();
  StreamState state;

  tc_test::IngestServer ingest;
  Status st = start_stream(app, state, StartArgs{"token", ingest.whip_url(), *find_preset("p540")});
  ASSERT_TRUE(st.ok()) << st.error().render();
  ASSERT_TRUE(tc_test::eventually([&] { return ingest.last_session().value("video_frames_decoded", 0) > 10; }, 20s))
      << ingest.stats().dump(2);

  ingest.process().signal(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  // The silent peer is noticed within its silence limit (5 s before its rhythm
  // is known, 2.5 s after), plus a liveness check and a loaded machine's second.
  ASSERT_TRUE(tc_test::eventually([&] { return !app->named(kEventStreamWarning).empty(); }, 7s))
      << "no network warning after the ingest died";
  const auto warned = std::chrono::steady_clock::now();
  EXPECT_EQ(app->named(kEventStreamWarning).at(0).payload.value("id", ""), "network-disconnected");
  // The stack gives up once its own keep-alive checks have failed (libnice:
  // about 50 s on this path).
  ASSERT_TRUE(tc_test::eventually([&] { return !app->named(kEventStreamError).empty(); }, 70s))
      << "no stream error after the ingest died";
  const auto seconds = [&](auto t) { return std::chrono::duration<double>(t - killed).count(); };
  std::printf("ingest killed: warning after %.1f s, error after %.1f s\n", seconds(warned),
              seconds(std::chrono::steady_clock::now()));
  {
    std::lock_guard lock(state.mu);
    ASSERT_NE(state.slot, nullptr) << "the session stays in the slot until stop_stream";
    EXPECT_EQ(state.slot->phase(), StreamPhase::Failed);
  }

  stop_stream(state);
  EXPECT_EQ(state.slot, nullptr);
  auto errors = app->named(kEventStreamError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, "Network connection failed and could not recover. Check your internet connection.");
  EXPECT_EQ(logs.count("[Trellicast] stream error: "), 1u);
  // The stop sequence still ran: the DELETE was tried (and failed), the loop ended.
  EXPECT_EQ(logs.count("[Trellicast] WHIP DELETE failed: "), 1u);
  EXPECT_GE(logs.count("[Trellicast] capture loop exiting"), 1u);
}

}  // namespace
}  // namespace trellicast
