/*
 * Runs Xvfb as a child process for tests and acts on its screen through short-lived xsetroot and
 * xrandr processes. Construction and restart() both go through launch(), which learns the display
 * name from the server's output and keeps it in display_, where the painting and mode calls read
 * it. A small guard that restores an environment variable sits beside it.
 */
#include "support/xvfb.h"

#include "support/local_servers.h"

#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tc_test {

XvfbServer::XvfbServer(int width, int height) : width_(width), height_(height) {
  // Two servers started at the same moment can pick the same free display;
  // the one that loses exits ("server already running") instead of moving on.
  for (int attempt = 1;; ++attempt) {
    try {
      launch("");
      return;
    } catch (const std::runtime_error& e) {
      // launch() puts the server's own output into the exception, so the text tells a lost race
      // from other failures. The fifth failure is thrown on whatever its cause.
      if (attempt == 5 || std::string(e.what()).find("already running") == std::string::npos) throw;
    }
  }
}

void XvfbServer::restart(int width, int height) {
  kill();
  width_ = width;
  height_ = height;
  launch(display_);
}

void XvfbServer::launch(const std::string& display) {
  const auto& spec = local_server("xvfb");
  // -displayfd 1: Xvfb writes its display number to our stdout file once it accepts
  // clients; without a display argument it also picks a free one.
  auto argv = fill_list(spec.at("argv"),
                        {{"fd", "1"}, {"width", std::to_string(width_)}, {"height", std::to_string(height_)}});
  if (!display.empty()) argv.insert(argv.begin() + 1, display);
  proc_ = std::make_unique<ChildProcess>(ChildProcess::Options{argv, {}, {}});
  std::string found_display;
  bool found = eventually(
      [&] {
        std::istringstream lines(proc_->output());
        std::string line;
        while (std::getline(lines, line)) {
          // good() is false when getline met the end of the output before a newline, so a "9" read
          // while "99" is still being written is not taken for the display.
          if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos && lines.good()) {
            found_display = ":" + line;
            return true;
          }
        }
        // A server that has exited ends the wait early; found is then true with no display name,
        // hence the two conditions below.
        return !proc_->running();
      },
      start_timeout(spec));
  if (!found || found_display.empty()) {
    std::string out = proc_->output();
    proc_.reset();
    throw std::runtime_error("Xvfb did not start: " + out);
  }
  display_ = found_display;
}

XvfbServer::~XvfbServer() = default;

void XvfbServer::fill(uint32_t rgb) {
  char colour[8];
  // The mask leaves six hex digits, so "#", the digits and the terminating zero fill the eight
  // bytes exactly.
  std::snprintf(colour, sizeof colour, "#%06x", rgb & 0xffffff);
  ChildProcess p({{"xsetroot", "-display", display_, "-solid", colour}, {}, {}});
  auto status = p.wait(std::chrono::seconds(10));
  if (!status || *status != 0) throw std::runtime_error("xsetroot failed: " + p.output());
}

double XvfbServer::set_mode(int width, int height) {
  const std::string name = std::to_string(width) + "x" + std::to_string(height);
  auto xrandr = [&](std::vector<std::string> args, bool must) {
    args.insert(args.begin(), {"xrandr", "-display", display_});
    ChildProcess p({args, {}, {}});
    auto status = p.wait(std::chrono::seconds(10));
    if (must && (!status || *status != 0)) throw std::runtime_error("xrandr failed: " + p.output());
  };
  // The timings matter not to Xvfb; a mode already known is only switched to.
  xrandr({"--newmode", name, "60", std::to_string(width), std::to_string(width + 8), std::to_string(width + 16),
          std::to_string(width + 24), std::to_string(height), std::to_string(height + 1), std::to_string(height + 2),
          std::to_string(height + 3)},
         false);
  xrandr({"--addmode", "screen", name}, false);
  // Taken after the two preparing calls, so their run time does not count.
  const double at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  xrandr({"--output", "screen", "--mode", name}, true);
  return at;
}

void XvfbServer::kill() {
  if (!proc_) return;
  // SIGKILL also ends a server held by SIGSTOP; the wait lets it go before restart() asks for the
  // same display.
  proc_->signal(SIGKILL);
  proc_->wait(std::chrono::seconds(5));
  proc_.reset();
}

void XvfbServer::signal(int sig) {
  if (proc_) proc_->signal(sig);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = old;
  }
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  // An old value that was empty is set again as empty, not removed.
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace tc_test
