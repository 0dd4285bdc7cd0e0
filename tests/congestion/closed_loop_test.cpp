#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "support/link_sim.h"

namespace tc_test {
namespace {

using namespace trellicast::congestion;

void dump(const char* name, const LoopScenario& sc) {
  std::printf("== %s\n", name);
  for (const auto& s : run_closed_loop(sc)) {
    if (s.t_us % 1'000'000 > 100'000 - 1) continue;
    std::printf("%6.1f cap %5.2f tgt %5.2f %s %s %s q %4lld ms sent %5.2f lost %lld\n", s.t_us / 1e6,
                s.cap_bps / 1e6, s.estimate.target_bps / 1e6, to_string(s.estimate.state),
                to_string(s.estimate.driven_by), s.estimate.congested ? "C" : "-",
                (long long)(s.max_queue_delay_us / 1000), s.sent_bytes * 8 / 1e5, (long long)s.lost_packets);
  }
}

TEST(Scratch, Print) {
  if (!std::getenv("DUMP")) GTEST_SKIP();
  LoopScenario sc;
  sc.caps = {{0, 12'000'000}, {10'000'000, 2'000'000}, {std::atoll(std::getenv("LIFT")) * 1'000'000, 20'000'000}};
  sc.duration_us = 45'000'000;
  if (std::getenv("RR")) sc.feedback = LoopFeedback::receiver_reports;
  if (std::getenv("LOSS")) sc.random_loss = std::atof(std::getenv("LOSS"));
  if (std::getenv("REORDER")) sc.reorder = std::atof(std::getenv("REORDER"));
  if (std::getenv("KEY")) sc.keyframe_every_us = 2'000'000;
  dump("x", sc);
}

}  // namespace
}  // namespace tc_test
