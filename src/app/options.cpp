/*
 * Turns the command line into an Options value and answers the requests that need no window.
 * parse_options only reads the arguments and prints nothing; answer_without_window takes its
 * result, prints the matching text and returns the exit status.
 */
#include "app/options.h"

#include <cstdio>
#include <string_view>

namespace trellicast {
namespace {

constexpr const char* kUsage =
    "Usage: trellicast [--dev]\n"
    "       trellicast --help | --version\n"
    "\n"
    "Shares this computer's screen and system sound live into the Corvel room the headset is in.\n"
    "Starting it while it runs shows the running window instead.\n"
    "\n"
    "  --dev      load the page from the development server instead of the built-in one\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Environment: TRELLICAST_LOG (e.g. debug), TRELLICAST_LOG_STYLE (auto|always|never).\n";

}  // namespace

// The first argument that settles the action ends the scan: "--dev --help" gives kHelp with dev
// set, and "--help --bogus" gives kHelp too, because the second word is never looked at. argv[0]
// is skipped as the program's own name.
Options parse_options(int argc, const char* const* argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      o.action = Options::Action::kHelp;
      return o;
    }
    if (arg == "--version") {
      o.action = Options::Action::kVersion;
      return o;
    }
    if (arg == "--dev") {
      o.dev = true;
      continue;
    }
    o.action = Options::Action::kUsageError;
    // A lone "-" is reported as an unknown option, an empty argument as an unexpected one.
    o.error = arg.starts_with("-") ? "unknown option " + std::string(arg)
                                   : "unexpected argument " + std::string(arg);
    return o;
  }
  return o;
}

int answer_without_window(const Options& options, const std::string& version) {
  switch (options.action) {
    case Options::Action::kHelp:
      std::fputs(kUsage, stdout);
      return 0;
    case Options::Action::kVersion:
      std::printf("trellicast %s\n", version.c_str());
      return 0;
    case Options::Action::kUsageError:
      std::fprintf(stderr, "trellicast: %s (see trellicast --help)\n", options.error.c_str());
      return 2;
    case Options::Action::kRun:
      break;
  }
  return 0;
}

}  // namespace trellicast
