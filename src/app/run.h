#pragma once

namespace trellicast {

// Starts the application and runs it until it exits; ends the process with
// the exit status (it does not return).
[[noreturn]] void run(int argc, char** argv);

}  // namespace trellicast
