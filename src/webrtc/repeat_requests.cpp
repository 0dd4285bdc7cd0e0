/*
 * One slot per hash keeps the last admitted request, so a colliding packet replaces it.
 */
#include "webrtc/repeat_requests.h"

namespace trellicast {

bool RepeatRequests::admit(uint32_t ssrc, uint16_t seq, int64_t now_us, int64_t rtt_us) {
  const int64_t window = rtt_us;
  const size_t index = (seq ^ (ssrc * 2654435761u >> 22)) % slots_.size();
  std::lock_guard lock(mu_);
  Slot& slot = slots_[index];
  // A refusal leaves the time unchanged: the window runs from the last admission.
  if (slot.ssrc == ssrc && slot.seq_plus_one == seq + 1u && now_us - slot.at_us < window) return false;
  slot = Slot{ssrc, seq + 1u, now_us};
  return true;
}

}  // namespace trellicast
