#pragma once
// The argument record of start_stream, as the session takes it.

#include <string>

#include "stream/presets.h"

namespace trellicast {

// Whether streams keep the preset's fixed rate instead of following the
// congestion estimate: TRELLICAST_FIXED_BITRATE=1 (or 0), else the build's
// default (the CMake option TC_FIXED_BITRATE, off).
bool fixed_bitrate_from_env();

struct StartArgs {
  std::string access_token;  // accepted, never used or logged
  std::string whip_url;
  Preset preset = kDefaultPreset;
  // Not from the page: the setting above, or the CLI's --fixed-bitrate.
  bool fixed_bitrate = fixed_bitrate_from_env();
};

}  // namespace trellicast
