#pragma once
// Starting a fresh copy of the app (after an update): the new copy runs in a
// session of its own, like a launch from the desktop, and knows from its
// environment that the copy before it is about to leave.

#include <string>
#include <vector>

#include "common/error.h"

namespace trellicast {

// Set in the new copy's environment: it waits a moment for the one-copy guard
// instead of handing over to the copy that started it.
inline constexpr const char* kRelaunchedEnv = "TRELLICAST_RELAUNCHED";

// Runs `program` with `args`. Answers once its exec has succeeded; a program
// that cannot be run is an error, and then nothing was started.
Status start_new_copy(const std::string& program, const std::vector<std::string>& args);

}  // namespace trellicast
