#pragma once
// KeyframeGate: while the link is congested a keyframe only adds to the queue
// that made the receiver lose a picture, and the receiver keeps asking until
// one arrives. So while congested, at most one keyframe per round trip
// (bounded to 100 ms..1 s) is passed on; a request held back is remembered and
// becomes due when the interval is over or congestion ends. Uncongested,
// every request passes (the encoder still serves at most one per frame).
//
// Pure: the caller passes "now" (µs), the estimator's congestion flag and
// round trip.

#include <cstdint>

namespace trellicast::congestion {

class KeyframeGate {
 public:
  static constexpr int64_t kMinIntervalUs = 100'000;
  static constexpr int64_t kMaxIntervalUs = 1'000'000;

  // A request came in: true to ask the encoder for a keyframe now.
  bool on_request(int64_t now_us, bool congested, int64_t rtt_us);
  // True once when a request held back earlier should now go to the encoder.
  bool poll(int64_t now_us, bool congested, int64_t rtt_us);
  bool pending() const { return pending_; }

 private:
  bool may_pass(int64_t now_us, bool congested, int64_t rtt_us) const;
  bool pass(int64_t now_us);

  int64_t last_pass_us_ = 0;
  bool passed_ = false;
  bool pending_ = false;
};

}  // namespace trellicast::congestion
