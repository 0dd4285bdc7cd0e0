#pragma once
// The video packets sent in the last second, for answering NACKs with the
// packet itself when the receiver negotiated no RTX (RFC 4585: the same SSRC
// and sequence number). Every slot is allocated up front; recording a packet
// is one copy into the slot its sequence number picks.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace trellicast {

class SentPacketRing {
 public:
  // As rtprtxsend's history is set (webrtc/retransmission_meter.h).
  static constexpr size_t kSlots = 4096;
  static constexpr int64_t kMaxAgeUs = 1'000'000;
  // A full video packet: header, our extensions and the pump's largest payload.
  static constexpr size_t kMaxPacketBytes = 1280;

  SentPacketRing();

  // Keeps a copy of `packet` (an RTP packet; `pts`/`dts` its buffer times).
  // Not kept: one larger than a slot, and one whose sequence number is not
  // past the newest kept (a copy on its way out again).
  void record(std::span<const uint8_t> packet, uint64_t pts, uint64_t dts, int64_t now_us);

  struct Found {
    size_t size = 0;
    uint64_t pts = 0;
    uint64_t dts = 0;
  };
  // Copies packet `seq` into `out` (at least kMaxPacketBytes) when it was
  // recorded less than kMaxAgeUs ago.
  std::optional<Found> copy(uint16_t seq, int64_t now_us, std::span<uint8_t> out) const;

 private:
  struct Slot {
    int64_t at_us = 0;
    uint64_t pts = 0;
    uint64_t dts = 0;
    uint32_t seq_plus_one = 0;  // 0: empty
    uint16_t size = 0;
    uint8_t bytes[kMaxPacketBytes];
  };
  mutable std::mutex mu_;  // recorded on the streaming thread, read on the RTCP thread
  std::unique_ptr<Slot[]> slots_;
  uint16_t newest_ = 0;
  bool any_ = false;
};

}  // namespace trellicast
