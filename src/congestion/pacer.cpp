/*
 * Packets wait in three ring queues, and one byte budget decides when they leave. Time passing
 * fills the budget in refill and take draws it down, even below zero; the debt is what spaces the
 * packets, since pop holds retransmissions and video back until it is repaid. next_send_us works
 * from the state the last refill left, so its answer is fresh right after pop or set_target.
 */
#include "congestion/pacer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace trellicast::congestion {

bool Pacer::Queue::push(const PacedPacket& p) {
  if (size_ == slots_.size()) return false;
  slots_[(head_ + size_) % slots_.size()] = p;
  ++size_;
  return true;
}

PacedPacket Pacer::Queue::pop() {
  // The queue must not be empty: size_ is unsigned and would wrap. pop() checks before it calls
  // take.
  const PacedPacket p = slots_[head_];
  head_ = (head_ + 1) % slots_.size();
  --size_;
  return p;
}

Result<Pacer> Pacer::create(const PacerConfig& config, int64_t target_bps, int64_t now_us) {
  if (!(config.multiplier > 0) || config.burst_us < 0) {
    return Error(fmt::format("bad pacing (multiplier {}, burst {} us)", config.multiplier, config.burst_us));
  }
  if (config.video_capacity == 0 || config.retransmission_capacity == 0 || config.audio_capacity == 0) {
    return Error("pacer queues need room for at least one packet");
  }
  if (target_bps <= 0) return Error(fmt::format("pacing target must be positive ({} bit/s)", target_bps));
  return Pacer(config, target_bps, now_us);
}

Pacer::Pacer(const PacerConfig& config, int64_t target_bps, int64_t now_us)
    : config_(config),
      pacing_bps_(static_cast<double>(target_bps) * config.multiplier),
      last_us_(now_us),
      audio_(config.audio_capacity),
      retransmission_(config.retransmission_capacity),
      video_(config.video_capacity) {}

double Pacer::burst_bytes() const {
  // At 10 Mbit/s, 5 ms allow 6250 bytes; at 1 Mbit/s they give 625, so the 1500 minimum holds.
  return std::max(static_cast<double>(kMinBurstBytes),
                  pacing_bps_ / 8 * static_cast<double>(config_.burst_us) / 1e6);
}

void Pacer::refill(int64_t now_us) {
  // A time that is not newer adds nothing and leaves last_us_ alone, so no stretch is credited
  // twice.
  if (now_us <= last_us_) return;
  budget_bytes_ += pacing_bps_ / 8 * static_cast<double>(now_us - last_us_) / 1e6;
  budget_bytes_ = std::min(budget_bytes_, burst_bytes());
  last_us_ = now_us;
}

void Pacer::set_target(int64_t target_bps, int64_t now_us) {
  // The time up to now is credited at the old rate before the rate changes; a target of zero or
  // less keeps the old rate.
  refill(now_us);
  if (target_bps > 0) pacing_bps_ = static_cast<double>(target_bps) * config_.multiplier;
}

Status Pacer::enqueue(const PacedPacket& packet) {
  Queue& q = packet.kind == PacketKind::audio            ? audio_
             : packet.kind == PacketKind::retransmission ? retransmission_
                                                         : video_;
  if (!q.push(packet)) return Error(fmt::format("pacer queue full ({} packets)", q.size()));
  queued_bytes_ += packet.size_bytes;
  return {};
}

PacedPacket Pacer::take(Queue& q) {
  const PacedPacket p = q.pop();
  budget_bytes_ -= p.size_bytes;
  queued_bytes_ -= p.size_bytes;
  return p;
}

std::optional<PacedPacket> Pacer::pop(int64_t now_us) {
  refill(now_us);
  if (!audio_.empty()) return take(audio_);
  if (budget_bytes_ < 0) return std::nullopt;
  if (!retransmission_.empty()) return take(retransmission_);
  if (!video_.empty()) return take(video_);
  return std::nullopt;
}

std::optional<int64_t> Pacer::next_send_us() const {
  if (queued() == 0) return std::nullopt;
  if (!audio_.empty() || budget_bytes_ >= 0) return last_us_;
  // A debt of 1250 bytes at 10 Mbit/s is repaid in 1000 µs. Rounding up keeps the caller from
  // waking just before that.
  return last_us_ + static_cast<int64_t>(std::ceil(-budget_bytes_ * 8 / pacing_bps_ * 1e6));
}

}  // namespace trellicast::congestion
