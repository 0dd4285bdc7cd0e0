#pragma once
// One ScreenCast session of the desktop portal (libportal): one monitor, the cursor drawn
// into the picture, kept until revoked. Its GLib main loop runs on a thread of its own,
// which also notices the session's end (closed by the compositor or by the user, the
// portal or the bus gone).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capture_size.h"
#include "common/unique_fd.h"
#include "native_log.h"

namespace trellicast::native {

class PortalSession {
 public:
  struct Outcome {
    bool denied = false;         // the user (or the chooser) said no, or cancelled
    bool bad_token = false;      // the portal rejected the restore token itself
    std::string error;           // why it failed, for the log
  };

  // Creates and starts a session; `restore_token` (may be empty) skips the dialog when the
  // portal still honours it. Blocks until the session runs or fails.
  static std::unique_ptr<PortalSession> open(const std::string& restore_token, const NativeLog& log,
                                             Outcome* outcome);
  ~PortalSession();
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  uint32_t node_id() const;
  // The monitor's size as the portal reported it (0x0 when it did not).
  Size size() const;
  // The token for the next session (empty when the portal gave none).
  const std::string& restore_token() const;
  // The PipeWire connection for this session's stream.
  UniqueFd take_pipewire_fd();

  // Set once the session has ended; why() then says how.
  bool ended() const;
  std::string why() const;

  struct Impl;

 private:
  explicit PortalSession(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace trellicast::native
