#pragma once
// The host media clock: CLOCK_MONOTONIC in nanoseconds. Every media timestamp uses it.

#include <time.h>

#include <cstdint>

namespace trellicast::native {

inline uint64_t host_clock_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace trellicast::native
