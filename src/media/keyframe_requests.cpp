/*
 * Lets a request through unless an earlier one still awaits its keyframe or the last keyframe sent
 * may still be arriving.
 */
#include "media/keyframe_requests.h"

#include <algorithm>

namespace trellicast {

bool KeyframeRequests::on_request(int64_t now_us, int64_t rtt_us) {
  const int64_t sent = sent_us_.load(std::memory_order_relaxed);
  const bool asked_unsent = asked_us_ > sent && now_us - asked_us_ < kAskedLimitUs;
  // With a round trip of 50 ms, requests are dropped for 200 ms after the send.
  const bool in_flight = now_us < sent + std::clamp(rtt_us, kMinRttUs, kMaxRttUs) + kSettleUs;
  if (asked_unsent || in_flight) return false;
  asked_us_ = now_us;
  return true;
}

}  // namespace trellicast
