#include "media/video_pacing.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace trellicast {
namespace {

using Clock = std::chrono::steady_clock;

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// The sender's own packets; charges for bytes sent elsewhere carry other ids.
constexpr uint64_t kChargeId = std::numeric_limits<uint64_t>::max();

}  // namespace

int64_t VideoPacing::target() const {
  return in_.target_bps ? in_.target_bps->load(std::memory_order_relaxed) : 0;
}

void VideoPacing::charge_others() {
  const auto charge = [&](const std::shared_ptr<const std::atomic<uint64_t>>& total, uint64_t& seen,
                          congestion::PacketKind kind, uint64_t at_most) {
    if (!total) return;
    const uint64_t now = total->load(std::memory_order_relaxed);
    if (now > seen + at_most) seen = now - at_most;  // forgiven
    while (now > seen) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(now - seen, std::numeric_limits<uint32_t>::max()));
      // A full queue keeps the rest for the next call.
      if (!pacer_->enqueue({kChargeId, n, kind})) return;
      seen += n;
    }
  };
  // Audio pays without waiting; retransmissions were sent already and pay as
  // soon as the budget allows, ahead of the next video packet.
  charge(in_.audio_bytes, audio_seen_, congestion::PacketKind::audio, std::numeric_limits<uint64_t>::max() / 2);
  const int64_t now = now_us();
  const double elapsed_s = static_cast<double>(std::max<int64_t>(0, now - retransmissions_charged_at_us_)) / 1e6;
  retransmissions_charged_at_us_ = now;
  const auto allowance =
      static_cast<uint64_t>(kRetransmissionShare * pacer_->pacing_bps() / 8 * std::min(elapsed_s, 1.0));
  charge(in_.retransmitted_bytes, retransmitted_seen_, congestion::PacketKind::retransmission, allowance);
}

bool VideoPacing::wait_until(int64_t deadline_us, const std::stop_token& stop) {
  std::unique_lock lock(wait_mu_);
  const Clock::time_point deadline{std::chrono::microseconds(deadline_us)};
  return !wake_.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested();
}

VideoPacing::Sent VideoPacing::send(const RtpPacketList& packets, RtpTrack& track, const std::stop_token& stop) {
  Sent out;
  const auto write = [&](size_t i) {
    const auto t0 = Clock::now();
    out.status = track.write_rtp(packets[i]);
    out.write_us += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
    return out.status.ok();
  };

  // The target is read once per access unit: a unit that has started keeps
  // its pacing to the end.
  const int64_t t = target();
  if (t > 0) {
    const int64_t now = now_us();
    if (!pacer_) {
      auto created = congestion::Pacer::create(congestion::PacerConfig{}, t, now);
      if (created) {
        pacer_.emplace(std::move(created).value());
        // Only what is sent from now on is charged.
        if (in_.retransmitted_bytes) retransmitted_seen_ = in_.retransmitted_bytes->load(std::memory_order_relaxed);
        if (in_.audio_bytes) audio_seen_ = in_.audio_bytes->load(std::memory_order_relaxed);
        retransmissions_charged_at_us_ = now;
      }
    } else if (t != target_bps_) {
      pacer_->set_target(t, now);
    }
    target_bps_ = t;
  }
  if (t <= 0 || !pacer_) {
    pacer_.reset();  // a later target starts afresh, charging nothing sent meanwhile
    for (size_t i = 0; i < packets.size(); ++i) {
      if (!write(i)) break;
    }
    return out;
  }

  for (size_t i = 0; i < packets.size(); ++i) {
    // One video packet in the pacer at a time: a failed write leaves nothing
    // of this unit behind.
    if (!pacer_->enqueue({i, static_cast<uint32_t>(packets[i].size()), congestion::PacketKind::video})) {
      out.status = Error("pacer refused a video packet");
      return out;
    }
    while (true) {
      charge_others();
      const int64_t now = now_us();
      const auto p = pacer_->pop(now);
      if (p && p->id == i && p->kind == congestion::PacketKind::video) break;
      if (p) continue;  // a charge, now paid
      const auto next = pacer_->next_send_us();
      if (next && *next > now && !wait_until(*next, stop)) {
        pacer_.reset();  // the stream is ending; the queued packet goes with it
        return out;
      }
    }
    if (!write(i)) break;
  }
  return out;
}

}  // namespace trellicast
