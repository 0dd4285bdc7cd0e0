/*
 * Keeps copies of RTP packets in a fixed array, where record and copy both pick the slot by
 * sequence number modulo kSlots under one mutex.
 */
#include "webrtc/sent_packet_ring.h"

#include <cstring>

namespace trellicast {

SentPacketRing::SentPacketRing() : slots_(std::make_unique<Slot[]>(kSlots)) {}

void SentPacketRing::record(std::span<const uint8_t> packet, uint64_t pts, uint64_t dts, int64_t now_us) {
  if (packet.size() < 12 || packet.size() > kMaxPacketBytes) return;
  const uint16_t seq = static_cast<uint16_t>(packet[2] << 8 | packet[3]);
  std::lock_guard lock(mu_);
  // The signed 16-bit difference survives the wrap: 2 after 65534 gives 4 and is kept, 65534 after
  // 2 gives -4 and is dropped.
  if (any_ && static_cast<int16_t>(seq - newest_) <= 0) return;
  any_ = true;
  newest_ = seq;
  Slot& slot = slots_[seq % kSlots];
  slot.at_us = now_us;
  slot.pts = pts;
  slot.dts = dts;
  slot.seq_plus_one = seq + 1u;
  slot.size = static_cast<uint16_t>(packet.size());
  std::memcpy(slot.bytes, packet.data(), packet.size());
}

std::optional<SentPacketRing::Found> SentPacketRing::copy(uint16_t seq, int64_t now_us,
                                                          std::span<uint8_t> out) const {
  std::lock_guard lock(mu_);
  const Slot& slot = slots_[seq % kSlots];
  // Numbers 5 and 4101 share slot 5, so the full number is compared as well.
  if (slot.seq_plus_one != seq + 1u || now_us - slot.at_us >= kMaxAgeUs || out.size() < slot.size) {
    return std::nullopt;
  }
  std::memcpy(out.data(), slot.bytes, slot.size);
  return Found{slot.size, slot.pts, slot.dts};
}

}  // namespace trellicast
