/*
 * Pins the exact text of rendered errors, with each added context placed in front of its cause,
 * and the log level that a filter string yields for a given target.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/log.h"

namespace trellicast {
namespace {

TEST(Error, RendersChainOutermostFirst) {
  Error e = Error("tc_capture_start failed (rc=-1)").context("starting screen + audio capture");
  EXPECT_EQ(e.render(), "starting screen + audio capture: tc_capture_start failed (rc=-1)");
  EXPECT_EQ(Error("a").context("b").context("c").render(), "c: b: a");
}

TEST(Error, SystemErrorsCarryTheirNumber) {
  // The number is the platform's errno value, so these strings hold where ENOENT is 2 and EEXIST
  // is 17.
  EXPECT_EQ(Error::from_errno(ENOENT).render(), "No such file or directory (os error 2)");
  EXPECT_EQ(Error::from_errno(EEXIST).context("mkdir kv").render(), "mkdir kv: File exists (os error 17)");
}

TEST(LogFilter, DefaultAndPerTargetLevels) {
  struct Case {
    const char* filter;
    const char* target;
    spdlog::level::level_enum want;
  } cases[] = {
      {"", "trellicast_lib", spdlog::level::info},
      {"warn", "trellicast_lib", spdlog::level::warn},
      {"WARN", "trellicast_lib::webrtc_pub", spdlog::level::warn},
      {"info,trellicast_lib::webrtc_pub=debug", "trellicast_lib::webrtc_pub", spdlog::level::debug},
      {"info,trellicast_lib::webrtc_pub=debug", "trellicast_lib", spdlog::level::info},
      {"error,trellicast_lib=debug,trellicast_lib::capture=off", "trellicast_lib::capture::mac",
       spdlog::level::off},
      {"trellicast_lib=debug", "trellicast_lib::encoder::opus", spdlog::level::debug},
      {"trellicast_lib::web=debug", "trellicast_lib::webrtc_pub", spdlog::level::info},
      {"nonsense", "trellicast_lib", spdlog::level::info},
  };
  for (const auto& c : cases) {
    // The most specific entry wins: for trellicast_lib::capture::mac, capture=off beats
    // trellicast_lib=debug, which beats the bare error. Entries match whole segments between
    // colons, so trellicast_lib::web does not reach trellicast_lib::webrtc_pub, which falls back
    // to info, as happens with an empty or unknown filter.
    EXPECT_EQ(log::level_for(c.filter, c.target), c.want) << c.filter << " / " << c.target;
  }
}

}  // namespace
}  // namespace trellicast
