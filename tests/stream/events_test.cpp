#include <gtest/gtest.h>

#include <thread>

#include "support/log_capture.h"
#include "support/recording_app.h"
#include "stream/events.h"

namespace trellicast {
namespace {

TEST(StreamEvents, WarningPayloadKeepsKeyOrder) {
  WarningEvent w{"upload-backpressure", "upload", "Upload is slow."};
  EXPECT_EQ(w.to_json().dump(), R"({"id":"upload-backpressure","category":"upload","message":"Upload is slow."})");
}

TEST(StreamEvents, OnlyTheFirstErrorOfASessionGetsThrough) {
  tc_test::LogCapture logs;
  tc_test::RecordingApp app;
  std::atomic<bool> stopped{false};
  constexpr int kThreads = 16;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      emit_stream_error(app, stopped, "error " + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(stopped.load());
  auto errors = app.named(kEventStreamError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(logs.count("[Trellicast] stream error: "), 1u);
  EXPECT_EQ(logs.matching("[Trellicast] stream error: ")[0],
            "[Trellicast] stream error: " + errors[0].payload.get<std::string>());
}

TEST(StreamEvents, StoppedSessionReportsNoErrorButWarningsStillFlow) {
  tc_test::LogCapture logs;
  tc_test::RecordingApp app;
  std::atomic<bool> stopped{true};
  emit_stream_error(app, stopped, "late failure");
  emit_stream_warning(app, {"network-disconnected", "network", "Network connection dropped — trying to recover…"});
  emit_stream_warning_clear(app, "network-disconnected");

  auto ev = app.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].name, "stream://warning");
  EXPECT_EQ(ev[0].payload["id"], "network-disconnected");
  EXPECT_EQ(ev[1].name, "stream://warning-clear");
  EXPECT_EQ(ev[1].payload, "network-disconnected");
  EXPECT_EQ(logs.count("stream error"), 0u);
  EXPECT_EQ(logs.count("[Trellicast] stream warning [network] network-disconnected: Network connection dropped"), 1u);
  EXPECT_EQ(logs.count("[Trellicast] stream warning cleared: network-disconnected"), 1u);
}

TEST(StreamEvents, EmitFailuresAreLoggedNotRaised) {
  tc_test::LogCapture logs;
  tc_test::RecordingApp app;
  app.set_failing(true);
  std::atomic<bool> stopped{false};
  emit_stream_error(app, stopped, "boom");
  emit_stream_warning(app, {"capture-stall", "capture", "Stalled."});
  emit_stream_warning_clear(app, "capture-stall");
  EXPECT_EQ(logs.count("[Trellicast] failed to emit stream://error: no window to deliver to"), 1u);
  EXPECT_EQ(logs.count("[Trellicast] failed to emit stream://warning: no window to deliver to"), 1u);
  EXPECT_EQ(logs.count("[Trellicast] failed to emit stream://warning-clear: no window to deliver to"), 1u);
}

}  // namespace
}  // namespace trellicast
