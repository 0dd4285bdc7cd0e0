#pragma once
// The quality presets: one table, one frame rate.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace trellicast {

// Every preset streams at this rate; the capture paces to it and the health
// monitor judges against it.
inline constexpr uint32_t kFrameRate = 60;
inline constexpr uint64_t kFrameIntervalUs = 1'000'000 / kFrameRate;

struct Preset {
  std::string_view name;
  uint32_t width;
  uint32_t height;
  uint32_t bitrate_kbps;
  uint32_t fps;
  bool operator==(const Preset&) const = default;
};

inline constexpr std::array<Preset, 4> kPresets = {{
    {"p540", 960, 540, 2500, kFrameRate},
    {"p1080", 1920, 1080, 8000, kFrameRate},
    {"p1296", 2304, 1296, 12000, kFrameRate},
    {"p2160", 3840, 2160, 20000, kFrameRate},
}};
inline constexpr const Preset& kDefaultPreset = kPresets[1];

// Exact, case-sensitive names only; null for any other.
constexpr const Preset* find_preset(std::string_view name) {
  for (const Preset& p : kPresets)
    if (p.name == name) return &p;
  return nullptr;
}

// "p540, p1080, p1296, p2160" with `last_separator` before the last name.
inline std::string preset_names(std::string_view separator = ", ", std::string_view last_separator = ", ") {
  std::string out;
  for (size_t i = 0; i < kPresets.size(); ++i) {
    if (i > 0) out += i + 1 == kPresets.size() ? last_separator : separator;
    out += kPresets[i].name;
  }
  return out;
}

}  // namespace trellicast
