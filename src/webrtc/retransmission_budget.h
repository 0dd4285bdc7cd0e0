#pragma once
// A budget for retransmissions. They leave from inside the stack, outside our
// pacer, and behind a narrow link each one lost asks for another: under a
// 2 Mbit/s cap a browser's NACKs had us send half again the target in
// retransmissions, the queue stood full, half of everything was lost, and the
// picture froze for the whole phase. Unless the controller sees loss the link
// has of its own with room to spare (then retransmissions go out twice and
// unbudgeted: a receiver that asks again late loses a picture to every
// dropped request), requests past a quarter of the target (a token bucket of
// 100 ms) are dropped; the receiver asks for a keyframe instead, which is
// cheaper than chasing the loss.

#include <cstdint>
#include <mutex>

namespace trellicast {

class RetransmissionBudget {
 public:
  static constexpr double kShareOfTarget = 0.25;
  static constexpr int64_t kBucketUs = 100'000;
  // What one retransmission costs: a full video packet with its headers.
  static constexpr int64_t kPacketBytes = 1250;

  // True when one more retransmission fits now, at `target_bps` (all we may send).
  bool admit(int64_t now_us, int64_t target_bps);

 private:
  std::mutex mu_;  // requests come from rtpsession's RTCP thread; cheap insurance
  double tokens_bytes_ = -1;  // negative: not started
  int64_t last_us_ = 0;
};

}  // namespace trellicast
