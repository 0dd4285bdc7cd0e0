#pragma once
// The app's command line: --dev, --help, --version. Anything else is a usage
// error, reported in one line, so a typo never starts a second, odd copy.

#include <string>

namespace trellicast {

struct Options {
  enum class Action { kRun, kHelp, kVersion, kUsageError };
  Action action = Action::kRun;
  bool dev = false;
  std::string error;  // kUsageError: what was wrong
};

Options parse_options(int argc, const char* const* argv);

// For anything but kRun: prints what was asked (help and version on standard
// output, the error on standard error) and answers the exit status: 0, or 2
// for a usage error.
int answer_without_window(const Options& options, const std::string& version);

}  // namespace trellicast
