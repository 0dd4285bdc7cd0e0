#include "webrtc/repeat_requests.h"

namespace trellicast {
namespace {

size_t slot_of(uint32_t ssrc, uint16_t seq, size_t slots) {
  return (seq ^ (ssrc * 2654435761u >> 22)) % slots;
}

}  // namespace

bool RepeatRequests::repeated(uint32_t ssrc, uint16_t seq, int64_t now_us, int64_t rtt_us) {
  std::lock_guard lock(mu_);
  const Slot& slot = slots_[slot_of(ssrc, seq, slots_.size())];
  return slot.ssrc == ssrc && slot.seq_plus_one == seq + 1u && now_us - slot.at_us < rtt_us;
}

void RepeatRequests::sent(uint32_t ssrc, uint16_t seq, int64_t now_us) {
  std::lock_guard lock(mu_);
  slots_[slot_of(ssrc, seq, slots_.size())] = Slot{ssrc, seq + 1u, now_us};
}

}  // namespace trellicast
