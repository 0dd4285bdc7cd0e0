#pragma once
// Quality presets and the argument record of start_stream.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace trellicast {

enum class Quality : uint8_t { P540 = 0, P1080 = 1, P1296 = 2, P2160 = 3 };

inline constexpr std::array<std::string_view, 4> kQualityNames = {"p540", "p1080", "p1296", "p2160"};
inline constexpr std::array<uint32_t, 4> kQualityWidths = {960, 1920, 2304, 3840};
inline constexpr std::array<uint32_t, 4> kQualityHeights = {540, 1080, 1296, 2160};
inline constexpr std::array<uint32_t, 4> kQualityBitratesKbps = {2500, 8000, 12000, 20000};
inline constexpr uint32_t kFrameRate = 60;

constexpr size_t index_of(Quality q) { return static_cast<size_t>(q); }
inline std::string_view quality_name(Quality q) { return kQualityNames[index_of(q)]; }
// Exact, case-sensitive names only.
std::optional<Quality> quality_from_name(std::string_view name);

struct StartArgs {
  std::string access_token;  // accepted, never used or logged
  std::string whip_url;
  Quality quality = Quality::P1080;
};

// Decodes the `args` argument of start_stream from the command's argument
// object; errors name the command and the argument.
Result<StartArgs> decode_start_args(const nlohmann::json& command_args);

}  // namespace trellicast
