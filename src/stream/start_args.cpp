/*
 * Exactly 1 or 0 in the environment decides; other values, such as "true", leave the build's
 * default.
 */
#include "stream/start_args.h"

#include <cstdlib>
#include <string_view>

namespace trellicast {

bool fixed_bitrate_from_env() {
  const char* v = std::getenv("TRELLICAST_FIXED_BITRATE");
  if (v != nullptr && std::string_view(v) == "1") return true;
  if (v != nullptr && std::string_view(v) == "0") return false;
  return TC_FIXED_BITRATE_DEFAULT != 0;
}

}  // namespace trellicast
