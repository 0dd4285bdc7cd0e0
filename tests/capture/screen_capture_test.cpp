/*
 * Drives ScreenCapture against a fake native capture API, so a test can play the native side
 * itself: it fires video, audio and log callbacks and reads back the recorded order of create,
 * start, stop and destroy. A start hands back a shared capture object and two receivers, and
 * whatever the callbacks deliver is read from those receivers. Dropping the last reference to the
 * capture stops and destroys the native object, and only then do both channels close.
 */
#include "capture/screen_capture.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_capture.h"
#include "support/log_capture.h"

namespace trellicast {
namespace {

using namespace std::chrono_literals;
using tc_test::FakeCapture;

constexpr uint8_t kAu[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};

class Bridge : public ::testing::Test {
 protected:
  // Moves the whole CaptureStart out, so the test owns the capture and both receivers. Tests that
  // never reset the capture end it when this local goes out of scope, while the fixture's fake
  // still exists.
  CaptureStart start_ok() {
    auto r = ScreenCapture::start(1920, 1080, 60, 8000, FakeCapture::api());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().render());
    return std::move(r).value();
  }
  FakeCapture fake;
  tc_test::LogCapture logs;
};

TEST_F(Bridge, StartPassesSettingsAndLogsTheRequestedSize) {
  auto started = start_ok();
  auto native = fake.last();
  EXPECT_EQ(native->width, 1920);
  EXPECT_EQ(native->height, 1080);
  EXPECT_EQ(native->fps, 60);
  EXPECT_EQ(native->bitrate_kbps, 8000u);
  // No stop or destroy yet, because `started` still holds the capture.
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"create", "start"}));
  EXPECT_EQ(logs.count("[Trellicast] capture started 1920x1080 @ 60fps"), 1u);
}

TEST_F(Bridge, SamplesAreCopiesInCallOrder) {
  auto started = start_ok();
  auto native = fake.last();
  std::vector<uint8_t> buf(kAu, kAu + sizeof kAu);
  // Only this call passes a size, so only the first sample's width and height are checked below.
  native->video(buf, true, 1000, 1280, 720);
  buf[5] = 0;  // the native buffer is reused after the call
  native->video(buf, false, 2000);
  std::vector<float> pcm = {0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f};
  native->audio(pcm, 555);
  pcm[0] = 9;

  auto v1 = started.video_rx.recv_for(1s);
  ASSERT_EQ(v1.status, RecvStatus::Ok);
  EXPECT_TRUE(v1.value->keyframe);
  EXPECT_EQ(v1.value->width, 1280u);
  EXPECT_EQ(v1.value->height, 720u);
  EXPECT_EQ(v1.value->timestamp_ns, 1000u);
  EXPECT_EQ(std::vector<uint8_t>(v1.value->data.data(), v1.value->data.data() + v1.value->data.size()),
            std::vector<uint8_t>(kAu, kAu + sizeof kAu));
  auto v2 = started.video_rx.recv_for(1s);
  ASSERT_EQ(v2.status, RecvStatus::Ok);
  EXPECT_EQ(v2.value->timestamp_ns, 2000u);
  // Byte 5 was 0x88 in the first call and 0 in the second. The first sample must still hold 0x88,
  // and this one must hold 0.
  EXPECT_EQ(v2.value->data.data()[5], 0);

  auto a = started.audio_rx.recv_for(1s);
  ASSERT_EQ(a.status, RecvStatus::Ok);
  EXPECT_EQ(a.value->samples, (std::vector<float>{0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f}));
  EXPECT_EQ(a.value->timestamp_ns, 555u);
}

TEST_F(Bridge, FailedStartLeavesNothingBehind) {
  // When create returns null there is nothing to destroy. Any other failure must destroy the
  // object without a stop, and a positive code such as 7 counts as a failure just like -1.
  struct Case {
    bool create_fails;
    int32_t rc;
    const char* error;
    std::vector<std::string> calls;
  } cases[] = {
      {true, 0, "tc_capture_create returned null", {"create"}},
      {false, -1, "tc_capture_start failed (rc=-1)", {"create", "start", "destroy"}},
      {false, 7, "tc_capture_start failed (rc=7)", {"create", "start", "destroy"}},
  };
  for (const auto& c : cases) {
    // api() takes no instance, so each case makes its own fake and expects the calls to land
    // there, starting from an empty list.
    FakeCapture fresh;
    fresh.fail_create(c.create_fails);
    fresh.start_result(c.rc);
    auto r = ScreenCapture::start(960, 540, 60, 2500, FakeCapture::api());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().render(), c.error);
    EXPECT_EQ(fresh.calls(), c.calls);
    EXPECT_EQ(fresh.live_objects(), 0);
    if (auto native = fresh.last()) {
      // A callback racing the failed start reaches nothing.
      native->video(kAu, true, 1);
      EXPECT_TRUE(native->destroyed());
    }
  }
  EXPECT_EQ(logs.count("capture started"), 0u);
}

TEST_F(Bridge, EmptyCallbacksSendNothing) {
  auto started = start_ok();
  auto native = fake.last();
  const float pcm[2] = {0, 0};
  native->video_raw(kAu, 0);
  native->video_raw(nullptr, 8);
  native->audio_raw(pcm, 0);
  native->audio_raw(nullptr, 1);
  // A zero wait is enough: the callbacks ran on this thread, so anything they sent would already
  // be queued.
  EXPECT_EQ(started.video_rx.recv_for(0ms).status, RecvStatus::Timeout);
  EXPECT_EQ(started.audio_rx.recv_for(0ms).status, RecvStatus::Timeout);
  // A null `user` is ignored as well.
  video_trampoline(kAu, sizeof kAu, true, 1, 1, 1, nullptr);
  audio_trampoline(pcm, 1, 1, nullptr);
}

TEST_F(Bridge, CallbacksAfterBothReceiversAreGoneAreDropped) {
  auto started = start_ok();
  auto native = fake.last();
  started.video_rx.close();
  started.audio_rx.close();
  const float pcm[4] = {0, 0, 0, 0};
  std::thread a([&] {
    for (int i = 0; i < 200; ++i) native->video(kAu, false, static_cast<uint64_t>(i));
  });
  std::thread b([&] {
    for (int i = 0; i < 200; ++i) native->audio(pcm, static_cast<uint64_t>(i));
  });
  a.join();
  b.join();
  // Closed receivers do not end the capture. Stop and destroy come once, with this reset.
  started.capture.reset();
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"create", "start", "stop", "destroy"}));
}

TEST_F(Bridge, LastReleaseStopsDestroysThenClosesBothChannels) {
  fake.frame_during_stop(true);
  auto started = start_ok();
  std::shared_ptr<ScreenCapture> other = started.capture;  // e.g. the pump's supervisor
  started.capture.reset();
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"create", "start"}));
  // Timeout rather than Closed shows that the channel stays open while `other` still holds the
  // capture.
  EXPECT_EQ(started.video_rx.recv_for(20ms).status, RecvStatus::Timeout);

  other.reset();
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"create", "start", "stop", "destroy"}));
  // The frame delivered while stopping still arrives: the channels outlive
  // the native object and close only after it.
  auto last = started.video_rx.recv_for(1s);
  ASSERT_EQ(last.status, RecvStatus::Ok);
  EXPECT_EQ(last.value->data.size(), 6u);
  EXPECT_EQ(started.video_rx.recv_for(1s).status, RecvStatus::Closed);
  EXPECT_EQ(started.audio_rx.recv_for(1s).status, RecvStatus::Closed);
}

TEST_F(Bridge, ConsumerSeesEverySampleWhileNativeThreadsSend) {
  auto started = start_ok();
  auto native = fake.last();
  constexpr int kN = 500;
  // This is the only video sender, so queued() can only shrink between the check and the send, and
  // the send finds room.
  std::thread video([&] {
    for (int i = 0; i < kN; ++i) {
      // Within the video channel's bound nothing is dropped.
      while (started.video_rx.queued() + 1 >= kCaptureVideoDepth) std::this_thread::yield();
      native->video(kAu, i % 60 == 0, static_cast<uint64_t>(i));
    }
  });
  std::thread audio([&] {
    std::vector<float> pcm(960, 0.f);
    // Audio is sent without waiting, and the main thread reads none until video has closed. The
    // audio channel therefore has to hold all 500 packets.
    for (int i = 0; i < kN; ++i) native->audio(pcm, static_cast<uint64_t>(i));
  });
  // Takes over the only reference and drops it once both senders are done. That closes the
  // channels and ends the two recv() loops below, which would otherwise wait forever.
  std::thread release([&, cap = std::move(started.capture)]() mutable {
    video.join();
    audio.join();
    cap.reset();
  });
  uint64_t expect = 0;
  while (auto v = started.video_rx.recv()) EXPECT_EQ(v->timestamp_ns, expect++);
  // The loop compared each timestamp with a running counter, so reaching 500 proves that 0 to 499
  // arrived in order with no gap.
  EXPECT_EQ(expect, static_cast<uint64_t>(kN));
  int audio_count = 0;
  while (auto a = started.audio_rx.recv()) ++audio_count;
  EXPECT_EQ(audio_count, kN);
  release.join();
}

TEST_F(Bridge, NativeLogLinesAreRelayedUnlessInvalidUtf8) {
  auto started = start_ok();
  auto native = fake.last();
  native->log("stream stopped; restarting (1/5)");
  // 0xC3 opens a two-byte sequence, but 0x28 cannot continue it. The next line spells "/" in two
  // bytes, which UTF-8 forbids. Both lines must be dropped whole, not repaired.
  native->log("bad \xC3\x28 bytes");
  native->log("overlong \xC0\xAF slash");
  native->log("caf\xC3\xA9 \xE2\x80\x94 ok");
  log_trampoline(nullptr, nullptr);

  std::vector<tc_test::LogCapture::Line> relayed;
  // The capture logs lines of its own too, so only those with the relay's prefix are kept.
  for (auto& l : logs.lines())
    if (l.message.rfind("[tc_capture] ", 0) == 0) relayed.push_back(l);
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_EQ(relayed[0].message, "[tc_capture] stream stopped; restarting (1/5)");
  EXPECT_EQ(relayed[1].message, "[tc_capture] caf\xC3\xA9 \xE2\x80\x94 ok");
  for (auto& l : relayed) {
    EXPECT_EQ(l.level, "info");
    EXPECT_EQ(l.target, "trellicast_lib::capture");
  }
}

}  // namespace
}  // namespace trellicast
