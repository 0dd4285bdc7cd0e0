#pragma once
// Keyframe requests a keyframe already on its way answers. A receiver that
// lost a picture asks again with each further sign of the loss (aiortc: each
// time its jitter buffer overflows) until a keyframe reaches it, and on a
// lossy link every extra keyframe is a large picture with more packets to
// lose. So once a keyframe was asked for, further requests are dropped until
// it has left and could have arrived: its last packet sent, plus a round trip
// and a settling margin for the requests already under way. A keyframe that
// does not come within kAskedLimitUs frees the next request.
//
// Requests come from two threads (RTCP feedback, and the rate task passing on
// a held one) and keyframes leave on the video sender's: both times are
// atomics, and a request is let through by one compare-and-swap, so two at
// once never both pass.

#include <atomic>
#include <cstdint>
#include <limits>

namespace trellicast {

class KeyframeRequests {
 public:
  static constexpr int64_t kMinRttUs = 20'000;
  static constexpr int64_t kMaxRttUs = 1'000'000;
  static constexpr int64_t kSettleUs = 150'000;
  static constexpr int64_t kAskedLimitUs = 500'000;

  // A request arrived (any thread): true to ask the encoder.
  bool on_request(int64_t now_us, int64_t rtt_us);
  // The last packet of a keyframe was handed to the transport.
  void on_keyframe_sent(int64_t now_us) { sent_us_.store(now_us, std::memory_order_relaxed); }

 private:
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::min() / 2;
  std::atomic<int64_t> sent_us_{kNever};
  std::atomic<int64_t> asked_us_{kNever};
};

}  // namespace trellicast
