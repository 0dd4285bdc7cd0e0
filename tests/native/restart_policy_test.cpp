// The restart schedule of a capture stream that ended on its own.
#include "restart_policy.h"

#include <gtest/gtest.h>

namespace trellicast::native {
namespace {

using namespace std::chrono_literals;
using Step = RestartPolicy::Step;

TEST(RestartPolicy, FiveAttemptsOneThenTwoSecondsApartThenGivesUp) {
  RestartPolicy p;
  struct Want {
    Step::Kind kind;
    int attempt;
    std::chrono::milliseconds delay;
  } want[] = {
      {Step::kAttempt, 1, 1000ms}, {Step::kAttempt, 2, 2000ms}, {Step::kAttempt, 3, 2000ms},
      {Step::kAttempt, 4, 2000ms}, {Step::kAttempt, 5, 2000ms}, {Step::kGiveUp, 0, 0ms},
  };
  for (const Want& w : want) {
    SCOPED_TRACE(w.attempt);
    Step s = p.on_lost();
    EXPECT_EQ(s.kind, w.kind);
    EXPECT_EQ(s.attempt, w.attempt);
    EXPECT_EQ(s.delay, w.delay);
    if (s.kind == Step::kAttempt) {
      // A second loss report while the attempt is pending schedules nothing.
      EXPECT_EQ(p.on_lost().kind, Step::kAlreadyPending);
      p.attempt_done();  // it failed
    }
  }
}

TEST(RestartPolicy, ASuccessOrAResetStartsTheCountAgain) {
  RestartPolicy p;
  p.on_lost();
  p.attempt_done();
  p.on_lost();
  p.attempt_done();
  p.succeeded();
  Step s = p.on_lost();
  EXPECT_EQ(s.attempt, 1);
  EXPECT_EQ(s.delay, 1000ms);

  p.reset();  // also while an attempt is pending
  s = p.on_lost();
  EXPECT_EQ(s.kind, Step::kAttempt);
  EXPECT_EQ(s.attempt, 1);
}

}  // namespace
}  // namespace trellicast::native
