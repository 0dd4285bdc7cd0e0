// The two-slot hand-off between the pacing (grabbing) thread and the encoding thread.
#include "frame_handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace trellicast::native {
namespace {

using namespace std::chrono_literals;

std::atomic<uint64_t> g_now{0};
uint64_t fake_clock() {
  return g_now.load();
}

// One tick: a grab that brings a picture of width `marker` taken at `taken` (0: none).
void tick(FrameHandoff& h, int32_t marker, uint64_t taken) {
  I420Frame& picture = h.begin_grab();
  if (marker > 0) picture.resize(marker, 2);
  h.finish_grab(marker > 0, taken);
}

TEST(FrameHandoff, RepeatsTheLastPictureAndDropsAnOlderOneNotTakenYet) {
  g_now = 1000;
  FrameHandoff h(fake_clock, 1);  // stamps a nanosecond apart are told apart here
  tick(h, 2, 100);
  auto first = h.next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->fresh);
  EXPECT_EQ(first->picture->width(), 2);
  EXPECT_EQ(first->timestamp_ns, 100u);

  // No new picture: the last one goes again, stamped when it is taken.
  tick(h, 0, 0);
  auto again = h.next();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->fresh);
  EXPECT_EQ(again->picture, first->picture);
  EXPECT_EQ(again->timestamp_ns, 1000u);

  // Two grabs before the encoder comes back: only the newer picture is encoded.
  g_now = 2000;
  tick(h, 4, 1500);
  tick(h, 6, 1600);
  auto newest = h.next();
  ASSERT_TRUE(newest);
  EXPECT_TRUE(newest->fresh);
  EXPECT_EQ(newest->picture->width(), 6);
  EXPECT_EQ(newest->timestamp_ns, 1600u);
  EXPECT_NE(newest->picture, first->picture);  // the other slot
}

// A screen that reports no change right after a change: the changed picture is still the
// one encoded, even when the encoder took no job in between.
TEST(FrameHandoff, ATickWithNothingNewKeepsAPictureNotTakenYet) {
  g_now = 3000;
  FrameHandoff h(fake_clock, 1);  // stamps a nanosecond apart are told apart here
  tick(h, 2, 100);
  ASSERT_TRUE(h.next());
  tick(h, 4, 1500);
  tick(h, 0, 0);
  auto job = h.next();
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->fresh);
  EXPECT_EQ(job->picture->width(), 4);
  EXPECT_EQ(job->timestamp_ns, 1500u);
}

// A repeat taken just before a grab must not be stamped later than that grab's picture
// is: what is handed out never steps back, whatever the two clocks say.
TEST(FrameHandoff, TimeStampsNeverStepBack) {
  g_now = 5000;
  FrameHandoff h(fake_clock, 1);  // stamps a nanosecond apart are told apart here
  tick(h, 2, 100);
  ASSERT_EQ(h.next()->timestamp_ns, 100u);
  tick(h, 0, 0);
  ASSERT_EQ(h.next()->timestamp_ns, 5000u);
  tick(h, 2, 4000);  // grabbed "before" the repeat was stamped
  auto fresh = h.next();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->fresh);
  EXPECT_GT(fresh->timestamp_ns, 5000u);
  tick(h, 0, 0);  // the clock has not moved since
  EXPECT_GT(h.next()->timestamp_ns, fresh->timestamp_ns);
}

// PipeWire's pictures are stamped when they arrived, often before the repeat handed out
// last; a stamp only a nanosecond later gave both pictures one 90 kHz RTP time, and the
// receiver merged a keyframe into the picture before it and lost it.
TEST(FrameHandoff, StampsStayAReceiversClockTickApart) {
  constexpr uint64_t kMs = 1'000'000;
  g_now = 20 * kMs;
  FrameHandoff h(fake_clock);
  tick(h, 2, 3 * kMs);
  ASSERT_EQ(h.next()->timestamp_ns, 3 * kMs);
  tick(h, 0, 0);
  const uint64_t repeat = h.next()->timestamp_ns;
  ASSERT_EQ(repeat, 20 * kMs);
  tick(h, 4, 19 * kMs);  // arrived before the repeat was taken
  const uint64_t fresh = h.next()->timestamp_ns;
  EXPECT_GE(fresh, repeat + kMinStampStepNs);
  EXPECT_NE(fresh * 90000 / 1'000'000'000, repeat * 90000 / 1'000'000'000);
}

TEST(FrameHandoff, TheEncoderWaitsForAGrabInProgressAndForTheFirstPicture) {
  FrameHandoff h(fake_clock);
  tick(h, 0, 0);  // ticks before any picture give the encoder nothing to do
  I420Frame& picture = h.begin_grab();
  std::atomic<bool> taken{false};
  std::optional<FrameHandoff::Job> job;
  std::thread encoder([&] {
    job = h.next();
    taken = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(taken) << "took a job while a picture was being grabbed";
  picture.resize(8, 2);
  h.finish_grab(true, 7);
  encoder.join();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->picture->width(), 8);
  EXPECT_EQ(job->timestamp_ns, 7u);
}

TEST(FrameHandoff, CloseEndsTheEncoderUntilReset) {
  FrameHandoff h(fake_clock);
  std::thread encoder([&] { EXPECT_FALSE(h.next()); });
  std::this_thread::sleep_for(20ms);
  h.close();
  encoder.join();
  tick(h, 2, 10);
  EXPECT_FALSE(h.next()) << "closed stays closed";

  h.reset();
  tick(h, 0, 0);
  tick(h, 4, 20);
  auto job = h.next();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->picture->width(), 4);
  EXPECT_EQ(job->timestamp_ns, 20u);
}

}  // namespace
}  // namespace trellicast::native
