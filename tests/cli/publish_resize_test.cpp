// The headless publisher while the X screen changes size (a mode change with xrandr):
// the stream follows 1920x1080 -> 1280x720 -> 1920x1080 without a freeze, each new size
// opened by a keyframe, to the local ingest.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/ingest.h"
#include "support/process.h"
#include "support/pulse.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;

TEST(CliPublishResize, FollowsTheX11ScreenAsItShrinksAndGrowsBack) {
  tc_test::XvfbServer xvfb(1920, 1080);
  tc_test::PulseServer pulse;
  tc_test::IngestServer ingest({"--timestamps"});
  tc_test::ChildProcess proc({{TC_CLI_PATH, "publish", "--whip-url", ingest.whip_url(), "--quality", "p1080",
                               "--duration", "6"},
                              {{"DISPLAY", xvfb.display()},
                               {"PULSE_SERVER", pulse.server()},
                               {"TRELLICAST_ICE_LOOPBACK", "1"},
                               {"TRELLICAST_LOG_STYLE", "never"}},
                              ""});
  ASSERT_TRUE(proc.wait_for_output("peer connection state -> Connected", 30s)) << proc.output();
  std::vector<tc_test::SizeChange> changes;
  for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
    std::this_thread::sleep_for(1500ms);
    changes.push_back({xvfb.set_mode(w, h), w, h});
  }
  auto status = proc.wait(60s);
  ASSERT_TRUE(status.has_value()) << proc.output();
  EXPECT_EQ(*status, 0) << proc.output();
  const std::string out = proc.output();
  for (const char* line : {"monitor changed: capture 1280x720 -> encoded 1280x720",
                           "monitor changed: capture 1920x1080 -> encoded 1920x1080"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // A resize is no outage: no restart, no stall warning.
  EXPECT_EQ(out.find("auto-restarting"), std::string::npos) << out;
  EXPECT_EQ(out.find("capture-stall"), std::string::npos) << out;

  auto s = ingest.last_session();
  ASSERT_FALSE(s.is_null()) << ingest.stats().dump(2);
  for (double ms : tc_test::expect_followed_sizes(s, changes)) std::printf("new size decoded %.0f ms after its change\n", ms);
}

}  // namespace
