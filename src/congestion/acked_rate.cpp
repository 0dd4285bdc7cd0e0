/*
 * Keeps a ring of byte counts per 25 ms of arrival time and turns it into a bit rate. on_received
 * adds each packet to its bucket, clearing slots as time moves on; bps divides the sum by the time
 * covered. Arrival times are the only clock, so the rate stands still while nothing arrives.
 */
#include "congestion/acked_rate.h"

#include <algorithm>

namespace trellicast::congestion {
namespace {

int64_t bucket_of(int64_t arrival_us) {
  // Floor division, so that arrivals before the clock's zero still bucket right.
  const int64_t q = arrival_us / AckedRate::kBucketUs;
  // An arrival at -1 divides to 0 with remainder -1, so it lands in bucket -1, which slot maps to
  // 19.
  return (arrival_us % AckedRate::kBucketUs < 0) ? q - 1 : q;
}

size_t slot(int64_t bucket) {
  const int64_t m = bucket % AckedRate::kBuckets;
  return static_cast<size_t>(m < 0 ? m + AckedRate::kBuckets : m);
}

}  // namespace

void AckedRate::on_received(int64_t arrival_us, uint32_t size_bytes) {
  const int64_t b = bucket_of(arrival_us);
  if (!started_) {
    started_ = true;
    bytes_.fill(0);
    newest_bucket_ = b;
    newest_arrival_us_ = arrival_us;
    first_arrival_us_ = arrival_us;
  } else if (b > newest_bucket_) {
    const int64_t advance = std::min<int64_t>(b - newest_bucket_, kBuckets);
    for (int64_t i = 1; i <= advance; ++i) bytes_[slot(newest_bucket_ + i)] = 0;
    newest_bucket_ = b;
  } else if (b <= newest_bucket_ - kBuckets) {
    // Far in the past: either very late, or the receiver's clock jumped back.
    if (newest_arrival_us_ - arrival_us > 10 * kBucketUs * kBuckets) {
      // More than 5 s back counts as a clock jump and starts over with this packet; anything
      // nearer is dropped.
      started_ = false;
      on_received(arrival_us, size_bytes);
    }
    return;
  }
  bytes_[slot(b)] += size_bytes;
  newest_arrival_us_ = std::max(newest_arrival_us_, arrival_us);
  first_arrival_us_ = std::min(first_arrival_us_, arrival_us);
}

std::optional<int64_t> AckedRate::bps() const {
  if (!started_) return std::nullopt;
  // Early on the window begins at the first arrival, not at the oldest bucket: 50000 bytes between
  // 0 and 400 ms give 1,000,000 bps.
  const int64_t window_start = std::max((newest_bucket_ - kBuckets + 1) * kBucketUs, first_arrival_us_);
  const int64_t span = newest_arrival_us_ - window_start;
  if (span < kMinSpanUs) return std::nullopt;
  int64_t total = 0;
  for (int64_t v : bytes_) total += v;
  return total * 8 * 1'000'000 / span;
}

}  // namespace trellicast::congestion
