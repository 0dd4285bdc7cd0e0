/*
 * A token bucket that starts full, refills with elapsed time and charges a flat price per admitted
 * request.
 */
#include "webrtc/retransmission_budget.h"

#include <algorithm>

namespace trellicast {

bool RetransmissionBudget::admit(int64_t now_us, int64_t target_bps) {
  const double rate_bytes_per_us = kShareOfTarget * static_cast<double>(std::max<int64_t>(target_bps, 0)) / 8e6;
  // At 2 Mbit/s this is 6250 bytes, five packets; below 400 kbit/s the floor still holds one.
  const double cap = std::max(rate_bytes_per_us * kBucketUs, static_cast<double>(kPacketBytes));
  std::lock_guard lock(mu_);
  if (tokens_bytes_ < 0) {
    tokens_bytes_ = cap;
  } else {
    tokens_bytes_ = std::min(cap, tokens_bytes_ + rate_bytes_per_us * static_cast<double>(std::max<int64_t>(now_us - last_us_, 0)));
  }
  last_us_ = now_us;
  if (tokens_bytes_ < kPacketBytes) return false;
  tokens_bytes_ -= kPacketBytes;
  return true;
}

}  // namespace trellicast
