#pragma once
// The media pump's statistics, shared lock-free between its tasks and the
// stats task, which reads and resets each counter once per second.

#include <atomic>
#include <cstdint>
#include <limits>

namespace trellicast {

inline constexpr uint64_t kNoMinimum = std::numeric_limits<uint64_t>::max();

struct PumpCounters {
  // video drain. Frames, keyframes and bytes count what was sent: nothing
  // before the transport is up. Frames captured and their intervals count
  // every access unit taken, for the judgement of the capture.
  std::atomic<uint64_t> video_frames{0};
  std::atomic<uint64_t> video_keyframes{0};
  std::atomic<uint64_t> video_bytes{0};
  std::atomic<uint64_t> video_max_frame_bytes{0};
  std::atomic<uint64_t> video_frames_captured{0};
  std::atomic<uint64_t> video_min_interval_us{kNoMinimum};
  std::atomic<uint64_t> video_max_interval_us{0};
  // video sender
  std::atomic<uint64_t> video_write_total_us{0};
  std::atomic<uint64_t> video_write_max_us{0};
  // audio drain
  std::atomic<uint64_t> audio_packets{0};
  std::atomic<uint64_t> audio_bytes{0};
  std::atomic<uint64_t> audio_write_total_us{0};
  std::atomic<uint64_t> audio_write_max_us{0};
  std::atomic<uint64_t> audio_recv_gap_max_us{0};
  // Common time origin of both media on the host clock; 0 while unset. Set
  // once, never reset.
  std::atomic<uint64_t> media_base_ns{0};
  // Gauges, read but never reset by the stats task: what the encoder is asked
  // for now (the preset's rate and frame rate unless adaptation changed them)
  // and the size of the latest picture.
  std::atomic<uint64_t> video_target_kbps{0};
  std::atomic<uint64_t> video_target_fps{0};
  std::atomic<uint32_t> video_width{0};
  std::atomic<uint32_t> video_height{0};
  // The preset streamed, what the uplink is judged against; 0 while unknown.
  std::atomic<uint32_t> preset_kbps{0};
  std::atomic<uint32_t> preset_fps{0};
  // At a fixed rate: the highest fraction lost in the receiver's reports since
  // the last read, in millionths plus one (0: no report). Read and reset.
  std::atomic<uint64_t> reported_loss_ppm_plus_one{0};
  // Totals, never reset: the video as encoded, the audio as written. The rate
  // task judges from them how much of its target the stream uses; the video
  // pacing charges the audio to its budget.
  std::atomic<uint64_t> video_bytes_total{0};
  std::atomic<uint64_t> video_frames_total{0};
  std::atomic<uint64_t> audio_sent_bytes_total{0};
};

inline void raise_to(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(std::memory_order_relaxed);
  while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

inline void lower_to(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(std::memory_order_relaxed);
  while (v < cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// Sets the origin from 0 to `timestamp_ns` if nobody has yet; answers the origin.
inline uint64_t media_origin(PumpCounters& c, uint64_t timestamp_ns) {
  uint64_t expected = 0;
  if (c.media_base_ns.compare_exchange_strong(expected, timestamp_ns, std::memory_order_acq_rel)) {
    return timestamp_ns;
  }
  return expected;
}

}  // namespace trellicast
