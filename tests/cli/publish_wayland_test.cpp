// The headless publisher on a Wayland session with no X server: the screen through the
// ScreenCast portal and PipeWire, the sound through pipewire-pulse, to the local ingest.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/ingest.h"
#include "support/wayland_session.h"

namespace {

using namespace std::chrono_literals;

// The publisher must choose the portal and PipeWire by itself: nothing on its command line names a
// capture backend.
TEST(CliPublishWayland, StreamsTheWaylandScreenToTheIngest) {
  tc_test::WaylandSession session;
  // A machine that cannot bring up the session skips the test, with the reason, rather than
  // failing it.
  if (!session.up()) GTEST_SKIP() << session.skip_reason();
  ASSERT_TRUE(session.control({"client", "start"}));
  auto env = session.env();
  // With DISPLAY set, the publisher could capture from X and the test would prove nothing about
  // Wayland.
  ASSERT_EQ(env.count("DISPLAY"), 0u) << "the session must have no X server";

  tc_test::IngestServer ingest;
  // The 20 s tone outlasts the 6 s publish and leaves time for the start-up.
  auto tone = session.run({"sh", "-c", "sox -n -r 48000 -c 2 -t wav - synth 20 sine 440 vol 0.5 | paplay"});
  auto proc = session.run({TC_CLI_PATH, "publish", "--whip-url", ingest.whip_url(), "--quality", "p540",
                           "--duration", "6"},
                          {{"TRELLICAST_ICE_LOOPBACK", "1"}, {"TRELLICAST_LOG_STYLE", "never"}});
  auto status = proc->wait(120s);
  ASSERT_TRUE(status.has_value()) << proc->output();
  EXPECT_EQ(*status, 0) << proc->output();
  const std::string out = proc->output();
  // The 1920x1080 screen is halved in both directions, so this also checks the scaling.
  for (const char* line : {"screen capture backend: ScreenCast portal + PipeWire", "capture 1920x1080 -> encoded 960x540",
                           "[Trellicast] capture started 960x540 @ 60fps", "[Trellicast] peer connection state -> Connected"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }

  auto s = ingest.last_session();
  ASSERT_FALSE(s.is_null()) << ingest.stats().dump(2);
  tc_test::expect_streamed_well(s, 960, 540);
}

// A start that may not capture says why in the words of its backend: X11 cannot reach the
// display; on the portal the user refused the dialog.
TEST(CliPublishWayland, ADeniedStartShowsTheRemedyOfItsBackend) {
  tc_test::WaylandSession session;
  if (!session.up()) GTEST_SKIP() << session.skip_reason();
  ASSERT_TRUE(session.control({"chooser", "deny"}));
  struct Case {
    const char* backend;
    const char* text;
  };
  const Case cases[] = {
      {"x11", "Trellicast cannot reach your display. Start Trellicast from your desktop session, then try again."},
      {"portal", "Screen sharing was refused, or the screen-sharing dialog was closed. Start streaming again and "
                 "choose a screen to share."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend);
    auto proc = session.run({TC_CLI_PATH, "publish", "--whip-url", "http://127.0.0.1:9/whip", "--duration", "1"},
                            {{"TRELLICAST_CAPTURE", c.backend}, {"TRELLICAST_LOG_STYLE", "never"}});
    auto status = proc->wait(60s);
    ASSERT_TRUE(status.has_value()) << proc->output();
    EXPECT_EQ(*status, 1) << proc->output();
    EXPECT_NE(proc->output().find(c.text), std::string::npos) << proc->output();
  }
}

// The output's mode changes mid-stream (swaymsg): PipeWire renegotiates the stream's
// format, and the published picture follows 1920x1080 -> 1280x720 -> 1920x1080 without a
// freeze, each new size opened by a keyframe.
TEST(CliPublishWayland, FollowsTheOutputAsItsModeShrinksAndGrowsBack) {
  tc_test::WaylandSession session;
  if (!session.up()) GTEST_SKIP() << session.skip_reason();
  ASSERT_TRUE(session.control({"client", "start"}));
  tc_test::IngestServer ingest({"--timestamps"});
  auto proc = session.run({TC_CLI_PATH, "publish", "--whip-url", ingest.whip_url(), "--quality", "p1080",
                           "--duration", "6"},
                          {{"TRELLICAST_ICE_LOOPBACK", "1"}, {"TRELLICAST_LOG_STYLE", "never"}});
  ASSERT_TRUE(proc->wait_for_output("peer connection state -> Connected", 60s)) << proc->output();
  std::vector<tc_test::SizeChange> changes;
  for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
    std::this_thread::sleep_for(1500ms);
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    changes.push_back({now, w, h});
    auto mode = session.run({"swaymsg", "output", "HEADLESS-1", "mode", std::to_string(w) + "x" + std::to_string(h) + "@60Hz"});
    auto done = mode->wait(10s);
    ASSERT_TRUE(done.has_value() && *done == 0) << mode->output();
  }
  auto status = proc->wait(60s);
  ASSERT_TRUE(status.has_value()) << proc->output();
  EXPECT_EQ(*status, 0) << proc->output();
  tc_test::expect_followed_sizes(proc->output(), ingest.last_session(), changes);
}

}  // namespace
