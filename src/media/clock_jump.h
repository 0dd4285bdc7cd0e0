#pragma once
// A process that was stopped (SIGSTOP, a suspended laptop) comes back with
// the monotonic clock jumped and its queues full of media captured before:
// sent on, that media leaves as one stale burst. The workers notice the jump
// by the time between their own turns and drop what has gone stale.

#include <cstdint>

namespace trellicast {

// Media captured longer ago than this is past use in a live stream.
inline constexpr uint64_t kStaleMediaNs = 1'000'000'000;

// True when `captured_ns` is more than `max_age_ns` before `now_ns`.
inline bool is_stale(uint64_t captured_ns, uint64_t now_ns, uint64_t max_age_ns = kStaleMediaNs) {
  return now_ns > captured_ns && now_ns - captured_ns > max_age_ns;
}

// Fed the time of each turn of a worker; true on the turn that follows a gap
// longer than the limit (the first turn never is one).
class ClockJump {
 public:
  explicit ClockJump(uint64_t limit_ns = kStaleMediaNs) : limit_ns_(limit_ns) {}
  bool tick(uint64_t now_ns) {
    const bool jumped = last_ns_ != 0 && now_ns > last_ns_ && now_ns - last_ns_ > limit_ns_;
    last_ns_ = now_ns;
    return jumped;
  }

 private:
  uint64_t limit_ns_;
  uint64_t last_ns_ = 0;
};

}  // namespace trellicast
