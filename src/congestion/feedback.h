#pragma once
// Plain values shared by the congestion parts. Times are microseconds of
// whatever clock the caller uses; only differences within one clock matter.

#include <cstdint>
#include <limits>

namespace trellicast::congestion {

inline constexpr int64_t kLostArrival = std::numeric_limits<int64_t>::min();

// One packet of a transport-wide feedback batch: when it left (sender's
// clock), when it arrived (receiver's clock, any offset) or kLostArrival.
struct PacketFeedback {
  int64_t send_us = 0;
  int64_t arrival_us = kLostArrival;
  uint32_t size_bytes = 0;

  bool lost() const { return arrival_us == kLostArrival; }
};

// What the delay detector makes of the latest groups.
enum class Usage { normal, overuse, underuse };

}  // namespace trellicast::congestion
