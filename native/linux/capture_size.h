#pragma once
// The encoded size for a monitor of w x h under a bound B (the larger requested side).

#include <algorithm>
#include <cstdint>

namespace trellicast::native {

struct Size {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const Size&) const = default;
};

// Keeps the aspect ratio and fits the longer side to `bound`; a monitor that already fits
// is kept as it is. The computed side is truncated, not rounded to even.
inline Size capture_size(int32_t w, int32_t h, int32_t bound) {
  if (bound < w || bound < h) {
    double aspect = static_cast<double>(w) / static_cast<double>(std::max(h, 1));
    if (aspect >= 1.0) return {bound, static_cast<int32_t>(bound / aspect)};
    return {static_cast<int32_t>(bound * aspect), bound};
  }
  return {w, h};
}

}  // namespace trellicast::native
