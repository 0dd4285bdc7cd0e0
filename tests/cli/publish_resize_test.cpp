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
  tc_test::expect_followed_sizes(proc.output(), ingest.last_session(), changes);
}

}  // namespace
