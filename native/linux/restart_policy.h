#pragma once
// When the capture stream ends on its own: at most five restart attempts per outage,
// the first 1 s after the loss, each further one 2 s after the previous one failed; at
// most one attempt pending at a time. A success starts the count again.
// Any thread (atomics only).

#include <atomic>
#include <chrono>
#include <cstdint>

namespace trellicast::native {

class RestartPolicy {
 public:
  static constexpr int kMaxAttempts = 5;

  struct Step {
    enum Kind { kAlreadyPending, kAttempt, kGiveUp } kind;
    int attempt = 0;  // 1-based, for kAttempt
    std::chrono::milliseconds delay{0};
  };

  // The stream was lost, or an attempt failed: what comes next.
  Step on_lost() {
    if (pending_.exchange(true)) return {Step::kAlreadyPending};
    const int32_t k = attempts_.fetch_add(1);
    if (k >= kMaxAttempts) {
      pending_ = false;
      return {Step::kGiveUp};
    }
    using std::chrono::milliseconds;
    return {Step::kAttempt, k + 1, k == 0 ? milliseconds(1000) : milliseconds(2000)};
  }
  // The scheduled attempt has run (or was dropped); a later loss may schedule again.
  void attempt_done() { pending_ = false; }
  // The stream is back: the next outage starts at attempt 1 again.
  void succeeded() { attempts_ = 0; }
  void reset() {
    attempts_ = 0;
    pending_ = false;
  }

 private:
  std::atomic<bool> pending_{false};
  std::atomic<int32_t> attempts_{0};
};

}  // namespace trellicast::native
