#pragma once
// A private headless Wayland session (tests/support/wayland_session.sh) for tests: sway,
// PipeWire with a null sink, the ScreenCast portal with a chooser that needs no human. As
// root it runs as a system user, and so do the programs a test starts in it.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace tc_test {

class WaylandSession {
 public:
  // Starts the session; when it cannot be made here, skip_reason() says why.
  WaylandSession();
  ~WaylandSession();
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;

  const std::string& skip_reason() const { return skip_reason_; }
  bool up() const { return skip_reason_.empty(); }
  // The session's state folder (logs/, run/, home/).
  const std::string& dir() const { return dir_.path(); }
  // A fresh folder the session's user can write, under its home.
  std::string user_folder(const std::string& name) const;
  // The session's environment (as the programs in it see it).
  std::map<std::string, std::string> env() const;

  // Starts `argv` as the session's user with the session's environment plus `extra`.
  std::unique_ptr<ChildProcess> run(const std::vector<std::string>& argv,
                                    const std::map<std::string, std::string>& extra = {},
                                    const std::string& output_path = "");
  // A control command of the script (chooser none|deny, client start|stop, kill NAME,
  // restart NAME); true when it succeeded.
  bool control(const std::vector<std::string>& args);
  // What one part logged (dbus, pipewire, sway, portal, portal-wlr, ...).
  std::string part_log(const std::string& part) const;

 private:
  TempDir dir_;
  std::string skip_reason_;
};

// The script's path in the source tree.
std::string wayland_session_script();

}  // namespace tc_test
