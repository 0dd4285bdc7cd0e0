#pragma once
// start_stream's `args` record from the page's JSON.

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "stream/start_args.h"

namespace trellicast {

// Decodes the `args` argument of start_stream from the command's argument
// object; errors name the command and the argument. The preset name must
// match exactly (case-sensitive).
Result<StartArgs> decode_start_args(const nlohmann::json& command_args);

}  // namespace trellicast
