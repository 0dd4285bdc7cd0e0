#pragma once
// How long a connected peer may stay silent (no RTCP at all) before the
// session counts it as disconnected. The limit follows the peer's own rhythm:
// receivers that report about once a second (browsers, aiortc) are missed
// after 2.5 s, as a browser's own ICE would notice; one that reports every few
// seconds is given 1.5 times its longest recent gap. Until enough reports have
// been seen, 5 s.

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace trellicast {

class SilenceLimit {
 public:
  static constexpr gint64 kFloorUs = 2500 * G_TIME_SPAN_MILLISECOND;
  static constexpr gint64 kUntilKnownUs = 5 * G_USEC_PER_SEC;
  static constexpr size_t kGaps = 16;
  static constexpr size_t kGapsToKnow = 4;

  // A report arrived at `now_us`; returns the limit that applies from now on.
  gint64 on_report(gint64 now_us) {
    if (last_us_ != 0) {
      gaps_[next_ % kGaps] = now_us - last_us_;
      ++next_;
    }
    last_us_ = now_us;
    if (next_ < kGapsToKnow) return kUntilKnownUs;
    gint64 longest = 0;
    for (size_t i = 0; i < std::min(next_, kGaps); ++i) longest = std::max(longest, gaps_[i]);
    return std::max(kFloorUs, longest * 3 / 2);
  }
  // The path was re-established: the gap across the outage says nothing of the rhythm.
  void restart() { last_us_ = 0; }

 private:
  std::array<gint64, kGaps> gaps_{};
  size_t next_ = 0;
  gint64 last_us_ = 0;
};

}  // namespace trellicast
