#pragma once
// A private X server for tests: Xvfb on a display number it picks itself (-displayfd).

#include <cstdint>
#include <memory>
#include <string>

#include "support/process.h"

namespace tc_test {

class XvfbServer {
 public:
  // Starts Xvfb with one screen of width x height at depth 24; throws when it does not come up.
  XvfbServer(int width, int height);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // The display name for $DISPLAY, e.g. ":99".
  const std::string& display() const { return display_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // Paints the whole screen one colour (0xRRGGBB) and returns once the server has done it.
  // Calling it with changing colours gives changing content.
  void fill(uint32_t rgb);
  // Switches the screen to a mode of width x height (made first when the server has none),
  // as a display's mode change does; at most the size the server started with. Returns the
  // Unix time (seconds) just before the switch itself.
  double set_mode(int width, int height);

  // Kills the server, as a crash would.
  void kill();
  // Sends a signal to the server: SIGSTOP makes it hang (connections stay open, nothing
  // is answered) until SIGCONT.
  void signal(int sig);
  // Starts a server again on the same display, possibly with another screen size.
  void restart(int width, int height);

 private:
  void launch(const std::string& display);

  int width_;
  int height_;
  std::string display_;
  std::unique_ptr<ChildProcess> proc_;
};

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace tc_test
