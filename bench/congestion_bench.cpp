// Costs of the congestion parts per packet: the estimator's handling of
// transport-wide feedback and the pacer's enqueue + pop. A 20 Mbit/s stream is
// about 2000 packets a second; the goal is well under a microsecond each.
// Prints its figures; no pass/fail.
//
//   congestion_bench [packets]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "congestion/pacer.h"
#include "congestion/rate_estimator.h"

using namespace trellicast::congestion;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int packets = argc > 1 ? std::atoi(argv[1]) : 2'000'000;
  constexpr int kBatch = 125;  // 62.5 ms of 2000 packets/s

  auto est = RateEstimator::create({300'000, 20'000'000, 60});
  if (!est.ok()) return 1;
  std::vector<PacketFeedback> batch(kBatch);
  int64_t send = 0;
  uint64_t sink = 0;
  const auto t0 = Clock::now();
  for (int done = 0; done < packets; done += kBatch) {
    for (int i = 0; i < kBatch; ++i, send += 500) {
      // A little jitter and one loss in a hundred.
      batch[i] = {send, (done + i) % 100 == 0 ? kLostArrival : send + 20'000 + (send * 7919) % 900, 1200};
    }
    sink += static_cast<uint64_t>(est->on_transport_feedback(batch, send + 40'000).target_bps);
  }
  const double est_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / packets;

  auto pacer = Pacer::create({}, 8'000'000, 0);
  if (!pacer.ok()) return 1;
  int64_t now = 0;
  const auto t1 = Clock::now();
  for (int done = 0; done < packets; done += 64) {
    for (uint64_t i = 0; i < 64; ++i)
      (void)pacer->enqueue({i, 1200, i % 8 == 0 ? PacketKind::audio : PacketKind::video});
    while (pacer->queued() > 0) {
      while (auto p = pacer->pop(now)) sink += p->id;
      if (auto due = pacer->next_send_us()) now = std::max(now + 1, *due);
    }
  }
  const double pacer_ns = std::chrono::duration<double, std::nano>(Clock::now() - t1).count() / packets;

  std::printf("estimator: %.0f ns per fed-back packet (%d packets in batches of %d)\n", est_ns, packets,
              kBatch);
  std::printf("pacer: %.0f ns per packet, enqueue + pop\n", pacer_ns);
  std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink % 1000));
  return 0;
}
