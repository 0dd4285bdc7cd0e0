// The ring of sent video packets that answers NACKs when there is no RTX.

#include "webrtc/sent_packet_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace trellicast {
namespace {

std::vector<uint8_t> packet(uint16_t seq, size_t size = 100) {
  std::vector<uint8_t> p(size);
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(seq * 7 + i);
  p[0] = 0x80;
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
  return p;
}

TEST(SentPacketRing, FindsWhatWasSentInTheLastSecondAndNothingElse) {
  SentPacketRing ring;
  std::vector<uint8_t> out(SentPacketRing::kMaxPacketBytes);
  const int64_t t0 = 5'000'000;
  // 5000 packets from just before the wrap of the sequence numbers, 0.1 ms apart.
  const uint16_t first = 65000;
  for (int i = 0; i < 5000; ++i) {
    const uint16_t seq = static_cast<uint16_t>(first + i);
    ring.record(packet(seq, 60 + i % 1000), 1000u + i, 2000u + i, t0 + i * 100);
  }
  const int64_t now = t0 + 5000 * 100;
  const uint16_t newest = static_cast<uint16_t>(first + 4999);
  struct Case {
    const char* what;
    uint16_t seq;
    bool found;
  } const cases[] = {
      {"the newest", newest, true},
      {"the oldest still kept", static_cast<uint16_t>(newest - (SentPacketRing::kSlots - 1)), true},
      {"one too old for the ring", static_cast<uint16_t>(newest - SentPacketRing::kSlots), false},
      {"after the wrap", 400, true},
      {"after the wrap, since overwritten", 10, false},
      {"not sent yet", static_cast<uint16_t>(newest + 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto found = ring.copy(c.seq, now, out);
    ASSERT_EQ(found.has_value(), c.found);
    if (!found) continue;
    const int i = static_cast<uint16_t>(c.seq - first);
    const auto want = packet(c.seq, 60 + i % 1000);
    ASSERT_EQ(found->size, want.size());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(found->size)), want);
    EXPECT_EQ(found->pts, 1000u + i);
    EXPECT_EQ(found->dts, 2000u + i);
  }
  // A second later nothing recorded before then is answered.
  EXPECT_TRUE(ring.copy(newest, t0 + 4999 * 100 + SentPacketRing::kMaxAgeUs - 1, out));
  EXPECT_FALSE(ring.copy(newest, t0 + 4999 * 100 + SentPacketRing::kMaxAgeUs, out));
}

TEST(SentPacketRing, KeepsNeitherACopyGoingOutAgainNorAnOversizedPacket) {
  SentPacketRing ring;
  std::vector<uint8_t> out(SentPacketRing::kMaxPacketBytes);
  ring.record(packet(7), 1, 1, 0);
  ring.record(packet(8), 2, 2, 0);
  // Packet 7 on its way out again, with other header bytes: the slot keeps the original.
  auto again = packet(7);
  again[5] ^= 0xff;
  ring.record(again, 3, 3, 500'000);
  auto found = ring.copy(7, 600'000, out);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pts, 1u);
  EXPECT_EQ(out[5], packet(7)[5]);
  EXPECT_FALSE(ring.copy(7, 1'000'000, out)) << "its age is the original's";
  ring.record(packet(9, SentPacketRing::kMaxPacketBytes + 1), 4, 4, 0);
  EXPECT_FALSE(ring.copy(9, 0, out));
  std::vector<uint8_t> small(50);
  EXPECT_FALSE(ring.copy(8, 0, small)) << "no room for it in the caller's buffer";
}

// Packets are kept on the streaming thread while NACKs read them on the RTCP
// thread: a copy is never half of one packet and half of the next.
TEST(SentPacketRing, ACopyTakenWhileNewPacketsAreKeptIsWhole) {
  SentPacketRing ring;
  std::atomic<int> newest{-1};
  std::thread writer([&] {
    for (int i = 0; i < 200'000; ++i) {
      ring.record(packet(static_cast<uint16_t>(i), 1000), 0, 0, 0);
      newest.store(i, std::memory_order_release);
    }
  });
  std::vector<uint8_t> out(SentPacketRing::kMaxPacketBytes);
  int copies = 0;
  while (newest.load(std::memory_order_acquire) < 199'999) {
    const int n = newest.load(std::memory_order_acquire);
    if (n < 0) continue;
    // Just behind the writer: its slot is the next to be written again.
    const auto seq = static_cast<uint16_t>(n - static_cast<int>(SentPacketRing::kSlots) + 1);
    if (const auto found = ring.copy(seq, 0, out)) {
      ++copies;
      const uint16_t got = static_cast<uint16_t>(out[2] << 8 | out[3]);
      ASSERT_EQ(got, seq);
      const auto want = packet(got, 1000);
      ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin())) << "a torn copy of " << got;
    }
  }
  writer.join();
  EXPECT_GT(copies, 0);
}

}  // namespace
}  // namespace trellicast
