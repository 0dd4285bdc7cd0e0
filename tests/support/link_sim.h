#pragma once
// A simulated uplink for the congestion parts, and a closed loop around it: a
// sender at the estimator's own target (60 fps video, 20 ms audio, through the
// pacer) into a bottleneck (a FIFO drained at a fixed rate with a byte limit,
// like a token bucket filter), and the receiver's feedback back into the
// estimator. Deterministic: loss and reordering come from a seeded generator.

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "congestion/rate_estimator.h"

namespace tc_test {

class LinkSim {
 public:
  struct Config {
    int64_t rate_bps = 10'000'000;
    // The queue holds this much time at the current rate.
    int64_t queue_limit_us = 300'000;
    int64_t propagation_us = 20'000;
    double random_loss = 0;  // dropped after the queue
    double reorder = 0;      // share of packets that arrive late
    int64_t reorder_extra_us = 8'000;
    uint32_t seed = 1;
  };
  explicit LinkSim(const Config& config) : config_(config), rng_(config.seed) {}

  void set_rate(int64_t bps) { config_.rate_bps = bps; }
  // A packet enters at send_us: its arrival time, or nothing when dropped.
  std::optional<int64_t> send(int64_t send_us, uint32_t size_bytes);
  // How long a packet entering now would wait in the queue.
  int64_t queue_delay_us(int64_t now_us) const;

 private:
  Config config_;
  std::mt19937 rng_;
  double busy_until_us_ = 0;
};

enum class LoopFeedback { transport_wide, receiver_reports, none };

struct CapPhase {
  int64_t from_us;
  int64_t cap_bps;
};

struct LoopScenario {
  std::vector<CapPhase> caps;  // from time 0; each holds until the next
  LoopFeedback feedback = LoopFeedback::transport_wide;
  int64_t floor_bps = 300'000;
  int64_t ceiling_bps = 10'000'000;
  int64_t duration_us = 20'000'000;
  double random_loss = 0;
  double reorder = 0;
  int64_t queue_limit_us = 300'000;
  int64_t propagation_us = 20'000;
  // Every this often a frame five times the usual size; 0 for none.
  int64_t keyframe_every_us = 0;
  // The encoder as the engine drives it: told the target this often (0: every
  // frame), its output following what it was told with this time constant (0: at once).
  int64_t encoder_period_us = 0;
  int64_t encoder_lag_us = 0;
  uint32_t seed = 1;
};

// One sample every 100 ms of simulated time.
struct LoopSample {
  int64_t t_us = 0;
  int64_t cap_bps = 0;
  trellicast::congestion::RateEstimate estimate;
  int64_t max_queue_delay_us = 0;  // over the last 100 ms
  int64_t sent_bytes = 0;          // over the last 100 ms
  int64_t lost_packets = 0;        // over the last 100 ms
};

std::vector<LoopSample> run_closed_loop(const LoopScenario& scenario);

}  // namespace tc_test
