#include "media/keyframe_requests.h"

#include <algorithm>

namespace trellicast {

bool KeyframeRequests::on_request(int64_t now_us, int64_t rtt_us) {
  const int64_t sent = sent_us_.load(std::memory_order_relaxed);
  if (now_us < sent + std::clamp(rtt_us, kMinRttUs, kMaxRttUs) + kSettleUs) return false;  // in flight
  int64_t asked = asked_us_.load(std::memory_order_relaxed);
  do {
    // A caller that read the clock just before the winner may see `asked` a
    // little after its own `now_us`: that is still a request already asked.
    if (asked > sent && now_us - asked < kAskedLimitUs) return false;
  } while (!asked_us_.compare_exchange_weak(asked, now_us, std::memory_order_relaxed));
  return true;
}

}  // namespace trellicast
