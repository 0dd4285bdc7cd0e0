#pragma once
// Repeated retransmission requests. A receiver asks again for a packet it
// still misses once its own idea of the round trip has passed; while a queue
// stands on the path our first answer is still on its way then, and each
// further copy deepens the queue that lost the packet (under a cap the copies
// grew into a spiral of loss). A request for a packet retransmitted less than
// one measured round trip ago is dropped.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "congestion/feedback_sink.h"

namespace trellicast {

class RepeatRequests {
 public:
  // True when packet `seq` of `ssrc` was retransmitted less than `rtt_us`
  // ago, so this request is a repeat to drop; `rtt_us` 0 when none is
  // measured yet, and then every request passes: a guess longer than the real
  // round trip held back the second copy a receiver that asks again only late
  // (aiortc) needed within the first second, and the picture waited for a
  // keyframe.
  bool repeated(uint32_t ssrc, uint16_t seq, int64_t now_us, int64_t rtt_us);
  // Packet `seq` of `ssrc` went out again now. Only a retransmission that
  // leaves counts: one the budget dropped must not turn the receiver's next
  // request into a repeat.
  void sent(uint32_t ssrc, uint16_t seq, int64_t now_us);

 private:
  struct Slot {
    uint32_t ssrc = 0;
    uint32_t seq_plus_one = 0;  // 0: empty
    int64_t at_us = 0;
  };
  std::mutex mu_;  // requests come from rtpsession's RTCP thread; cheap insurance
  std::array<Slot, 1024> slots_{};  // about a second of video at 8 Mbit/s
};

// Passes everything on to `next`, keeping the latest measured round trip for
// the transport's own use.
class RoundTripTap final : public congestion::FeedbackSink {
 public:
  RoundTripTap(std::shared_ptr<congestion::FeedbackSink> next, std::shared_ptr<std::atomic<int64_t>> rtt_us)
      : next_(std::move(next)), rtt_us_(std::move(rtt_us)) {}
  void on_transport_feedback(std::span<const congestion::PacketFeedback> packets) override {
    next_->on_transport_feedback(packets);
  }
  void on_remb(int64_t bitrate_bps) override { next_->on_remb(bitrate_bps); }
  void on_receiver_report(double fraction_lost, std::optional<int64_t> rtt_us) override {
    if (rtt_us) rtt_us_->store(*rtt_us, std::memory_order_relaxed);
    next_->on_receiver_report(fraction_lost, rtt_us);
  }

 private:
  const std::shared_ptr<congestion::FeedbackSink> next_;
  const std::shared_ptr<std::atomic<int64_t>> rtt_us_;
};

}  // namespace trellicast
