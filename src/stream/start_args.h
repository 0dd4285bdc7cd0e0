#pragma once
// The argument record of start_stream, as the session takes it.

#include <string>

#include "stream/presets.h"

namespace trellicast {

struct StartArgs {
  std::string access_token;  // accepted, never used or logged
  std::string whip_url;
  Preset preset = kDefaultPreset;
};

}  // namespace trellicast
