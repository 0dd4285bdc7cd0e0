#pragma once
// The rate at which the receiver got our packets, from their arrival times:
// bytes received over the last half second of the receiver's clock, kept in
// fixed buckets so that no packet is stored.

#include <array>
#include <cstdint>
#include <optional>

namespace trellicast::congestion {

class AckedRate {
 public:
  static constexpr int64_t kBucketUs = 25'000;
  static constexpr int kBuckets = 20;  // 500 ms
  // Less than this much arrival history says nothing yet.
  static constexpr int64_t kMinSpanUs = 150'000;

  void on_received(int64_t arrival_us, uint32_t size_bytes);
  std::optional<int64_t> bps() const;

 private:
  std::array<int64_t, kBuckets> bytes_{};
  int64_t newest_bucket_ = 0;
  int64_t newest_arrival_us_ = 0;
  int64_t first_arrival_us_ = 0;
  bool started_ = false;
};

}  // namespace trellicast::congestion
