/*
 * A request and a later poll go through the same may_pass test, and pass notes the time and clears
 * the held flag, so a keyframe granted at once also settles an earlier request.
 */
#include "congestion/keyframe_gate.h"

#include <algorithm>

namespace trellicast::congestion {

bool KeyframeGate::may_pass(int64_t now_us, bool congested, int64_t rtt_us) const {
  if (!congested || !passed_) return true;
  // An rtt of 40 ms waits 100 ms, one of 3 s waits 1 s.
  return now_us - last_pass_us_ >= std::clamp(rtt_us, kMinIntervalUs, kMaxIntervalUs);
}

bool KeyframeGate::pass(int64_t now_us) {
  last_pass_us_ = now_us;
  passed_ = true;
  pending_ = false;
  return true;
}

bool KeyframeGate::on_request(int64_t now_us, bool congested, int64_t rtt_us) {
  if (may_pass(now_us, congested, rtt_us)) return pass(now_us);
  pending_ = true;
  return false;
}

bool KeyframeGate::poll(int64_t now_us, bool congested, int64_t rtt_us) {
  if (pending_ && may_pass(now_us, congested, rtt_us)) return pass(now_us);
  return false;
}

}  // namespace trellicast::congestion
