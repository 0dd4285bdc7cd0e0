/*
 * Checks which events and log lines come out of StreamStatus as a stream starts, goes live, is
 * stopped, fails or connects. A RecordingApp is handed to the status and keeps what is emitted,
 * and a LogCapture gathers the log text where a test compares the two. Phase changes go through
 * mark_live, request_stop and fail, the connection goes through mark_connected and when_connected,
 * and warnings travel beside both without changing the phase. Two tests race threads against the
 * status, and join them before reading any result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/log_capture.h"
#include "support/recording_app.h"
#include "stream/events.h"
#include "stream/stream_status.h"

namespace trellicast {
namespace {

// The text is compared, not parsed JSON, because comparing parsed objects could pass with the keys
// in another order.
TEST(StreamEvents, WarningPayloadKeepsKeyOrder) {
  WarningEvent w{"upload-backpressure", "upload", "Upload is slow."};
  EXPECT_EQ(w.to_json().dump(), R"({"id":"upload-backpressure","category":"upload","message":"Upload is slow."})");
}

TEST(StreamEvents, OnlyTheFirstErrorOfASessionGetsThrough) {
  tc_test::LogCapture logs;
  auto app = std::make_shared<tc_test::RecordingApp>();
  StreamStatus status(app);
  status.mark_live();
  constexpr int kThreads = 16;
  // A start gate: each thread counts itself in and spins until all 16 have arrived, so the fail
  // calls overlap instead of running one after another.
  std::atomic<int> ready{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      status.fail("error " + std::to_string(i));
    });
  }
  // Destroying a jthread joins it, so every fail call has returned before the checks below.
  threads.clear();
  EXPECT_EQ(status.phase(), StreamPhase::Failed);
  EXPECT_TRUE(status.ending());
  EXPECT_TRUE(status.stop_token().stop_requested());
  auto errors = app->named(kEventStreamError);
  // Stops the test here if the count is wrong, since errors[0] is read below.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(logs.count("[Trellicast] stream error: "), 1u);
  // Any of the 16 threads may win, so the expected text comes from the event itself: the log line
  // and the event must name the same error.
  EXPECT_EQ(logs.matching("[Trellicast] stream error: ")[0],
            "[Trellicast] stream error: " + errors[0].payload.get<std::string>());
}

TEST(StreamEvents, StoppedSessionReportsNoErrorButWarningsStillFlow) {
  tc_test::LogCapture logs;
  auto app = std::make_shared<tc_test::RecordingApp>();
  StreamStatus status(app);
  // The stop has to come before fail, because the phase it sets is what makes the late failure go
  // unreported.
  status.request_stop();
  status.fail("late failure");
  status.warn({"network-disconnected", "network", "Network connection dropped — trying to recover…"});
  status.clear_warning("network-disconnected");
  EXPECT_EQ(status.phase(), StreamPhase::Stopping);

  auto ev = app->events();
  // Exactly two events, the warning and its clearing, also proves that no error event was sent.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].name, "stream://warning");
  EXPECT_EQ(ev[0].payload["id"], "network-disconnected");
  EXPECT_EQ(ev[1].name, "stream://warning-clear");
  EXPECT_EQ(ev[1].payload, "network-disconnected");
  EXPECT_EQ(logs.count("stream error"), 0u);
  EXPECT_EQ(logs.count("[Trellicast] stream warning [network] network-disconnected: Network connection dropped"), 1u);
  EXPECT_EQ(logs.count("[Trellicast] stream warning cleared: network-disconnected"), 1u);
}

// Which transitions happen and which emit: only a running stream can fail,
// nothing leaves an ended phase, and only the failure speaks.
TEST(StreamStatusPhases, TransitionsAndTheirEvents) {
  enum class Step { Live, Stop, Fail };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    StreamPhase want;
    size_t errors;
  } cases[] = {
      {"fresh", {}, StreamPhase::Starting, 0},
      {"started", {Step::Live}, StreamPhase::Live, 0},
      {"failed while starting", {Step::Fail}, StreamPhase::Failed, 1},
      {"failed while live", {Step::Live, Step::Fail}, StreamPhase::Failed, 1},
      {"stopped", {Step::Live, Step::Stop}, StreamPhase::Stopping, 0},
      {"a stop after a failure keeps the failure", {Step::Live, Step::Fail, Step::Stop}, StreamPhase::Failed, 1},
      {"live after a stop stays stopped", {Step::Stop, Step::Live}, StreamPhase::Stopping, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = std::make_shared<tc_test::RecordingApp>();
    // A new app and status for each case, so no phase or event carries over from the case before.
    StreamStatus status(app);
    for (Step s : c.steps) {
      if (s == Step::Live) status.mark_live();
      if (s == Step::Stop) status.request_stop();
      if (s == Step::Fail) status.fail("boom");
    }
    EXPECT_EQ(status.phase(), c.want) << to_string(status.phase());
    EXPECT_EQ(status.ending(), c.want == StreamPhase::Stopping || c.want == StreamPhase::Failed);
    EXPECT_EQ(app->named(kEventStreamError).size(), c.errors);
    // The total equals the number of errors, so going live and stopping emitted nothing. For
    // "failed while live" that is one event from two steps.
    EXPECT_EQ(app->events().size(), c.errors);
  }
}

// The opening keyframe is asked for through this hook: it must run exactly
// once, at the first connection, whether it was set before or after it, and
// never for a reconnection; the first connection's time stays.
TEST(StreamStatusConnection, TheConnectedHookRunsOnceAtTheFirstConnection) {
  struct Case {
    const char* name;
    bool hook_after_connect;
  } cases[] = {{"hook set before the connection", false}, {"hook set after the connection", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamStatus status(std::make_shared<tc_test::RecordingApp>());
    std::atomic<int> runs{0};
    std::atomic<uint64_t> seen_at{0};
    // Reading the time inside the hook shows the order within the status: 1000 is seen only if the
    // time is stored before the hook is called.
    auto hook = [&] {
      ++runs;
      seen_at = status.connected_at_ns();
    };
    if (!c.hook_after_connect) status.when_connected(hook);
    EXPECT_EQ(runs, 0);
    status.mark_connected(1000);
    if (c.hook_after_connect) status.when_connected(hook);
    // There is no wait before this check: the hook must have run by the time the later of the two
    // calls returns.
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seen_at, 1000u);    // the hook sees the transport up
    status.mark_connected(2000);  // a reconnection
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(status.connected_at_ns(), 1000u);
  }
}

// Set from the start-up thread while the connection may come up on another:
// the hook runs once either way.
TEST(StreamStatusConnection, AHookSetWhileTheConnectionComesUpRunsOnce) {
  // Which call gets in first depends on scheduling, so many rounds give both orders a chance to
  // occur.
  for (int i = 0; i < 200; ++i) {
    StreamStatus status(std::make_shared<tc_test::RecordingApp>());
    std::atomic<int> runs{0};
    // Declared after status and runs, so the thread is joined before the objects it refers to are
    // destroyed.
    std::jthread connect([&] { status.mark_connected(1000); });
    status.when_connected([&] { ++runs; });
    // The hook may run on either thread. Without the join, runs could still be 0 when it is read.
    connect.join();
    ASSERT_EQ(runs, 1) << "round " << i;
  }
}

TEST(StreamEvents, EmitFailuresAreLoggedNotRaised) {
  tc_test::LogCapture logs;
  auto app = std::make_shared<tc_test::RecordingApp>();
  // Makes each emit below fail. The test reaches its checks only if none of the three calls lets
  // an exception out.
  app->set_failing(true);
  StreamStatus status(app);
  status.fail("boom");
  status.warn({"capture-stall", "capture", "Stalled."});
  status.clear_warning("capture-stall");
  EXPECT_EQ(logs.count("[Trellicast] failed to emit stream://error: no window to deliver to"), 1u);
  EXPECT_EQ(logs.count("[Trellicast] failed to emit stream://warning: no window to deliver to"), 1u);
  EXPECT_EQ(logs.count("[Trellicast] failed to emit stream://warning-clear: no window to deliver to"), 1u);
}

}  // namespace
}  // namespace trellicast
