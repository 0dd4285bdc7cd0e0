#pragma once
// Pacer: when each queued packet may leave, so that a frame's packets (a
// keyframe's above all) are spread at a multiple of the target rate instead of
// hitting the bottleneck queue at once.
//
// One budget (a leaky bucket) is filled at target x multiplier and may run
// ahead by a small burst allowance; a packet leaves while the budget is not
// negative and takes its size out of it. Audio goes first and never waits for
// the budget (it still pays, so video yields); retransmissions go before fresh
// video and pay like it. The caller owns the packets; the pacer keeps an id,
// a size and a kind in fixed queues sized at creation.
//
// Pure: the caller passes "now" (µs of one monotonic clock), pops what is
// due, and sleeps until next_send_us() or until something is enqueued.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.h"

namespace trellicast::congestion {

enum class PacketKind : uint8_t { audio, retransmission, video };

struct PacedPacket {
  uint64_t id = 0;
  uint32_t size_bytes = 0;
  PacketKind kind = PacketKind::video;
};

struct PacerConfig {
  double multiplier = 2.5;
  // How far the budget may run ahead while nothing is queued.
  int64_t burst_us = 5'000;
  size_t video_capacity = 4096;
  size_t retransmission_capacity = 1024;
  size_t audio_capacity = 256;
};

class Pacer {
 public:
  // The burst allowance is never less than one full packet.
  static constexpr int64_t kMinBurstBytes = 1500;

  static Result<Pacer> create(const PacerConfig& config, int64_t target_bps, int64_t now_us);

  void set_target(int64_t target_bps, int64_t now_us);
  // Fails when that kind's queue is full; the packet is not taken.
  Status enqueue(const PacedPacket& packet);
  // The next packet allowed to leave at now_us, if any.
  std::optional<PacedPacket> pop(int64_t now_us);
  // When pop() will next give a packet (never before the last "now" seen);
  // nothing while the queues are empty.
  std::optional<int64_t> next_send_us() const;

  size_t queued() const { return audio_.size() + retransmission_.size() + video_.size(); }
  int64_t queued_bytes() const { return queued_bytes_; }
  double pacing_bps() const { return pacing_bps_; }

 private:
  class Queue {
   public:
    explicit Queue(size_t capacity) : slots_(capacity) {}
    bool push(const PacedPacket& p);
    PacedPacket pop();
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }

   private:
    std::vector<PacedPacket> slots_;
    size_t head_ = 0;
    size_t size_ = 0;
  };

  Pacer(const PacerConfig& config, int64_t target_bps, int64_t now_us);
  void refill(int64_t now_us);
  double burst_bytes() const;
  PacedPacket take(Queue& q);

  PacerConfig config_;
  double pacing_bps_ = 0;
  double budget_bytes_ = 0;
  int64_t last_us_ = 0;
  int64_t queued_bytes_ = 0;
  Queue audio_;
  Queue retransmission_;
  Queue video_;
};

}  // namespace trellicast::congestion
