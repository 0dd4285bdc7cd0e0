/*
 * Picks the screen capture backend from the environment and sends opening, permission checks and
 * permission requests to it. Those three entry points each ask current_backend again, so a changed
 * environment takes effect on the next call. One mutex guards the process log and the last logged
 * choice; the permission functions use that log, open_screen the caller's.
 */
#include "screen_backend.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "portal_screen.h"
#include "restore_token.h"
#include "x11_screen.h"

namespace trellicast::native {
namespace {

std::mutex g_mu;
NativeLog g_log;              // guarded by g_mu
std::string g_logged_choice;  // guarded by g_mu

bool set(const char* v) {
  return v != nullptr && v[0] != '\0';
}

}  // namespace

// The first match wins, and an unknown override only adds a note to the reason. With "foo", "x11"
// and "wayland-0" the session type does not match, so WAYLAND_DISPLAY still selects the portal.
BackendChoice choose_backend(const char* override_value, const char* session_type, const char* wayland_display) {
  std::string note;
  if (set(override_value)) {
    if (std::strcmp(override_value, "x11") == 0) return {Backend::kX11, "TRELLICAST_CAPTURE=x11"};
    if (std::strcmp(override_value, "portal") == 0) return {Backend::kPortal, "TRELLICAST_CAPTURE=portal"};
    note = " (TRELLICAST_CAPTURE=" + std::string(override_value) + " ignored: use x11 or portal)";
  }
  if (set(session_type) && std::strcmp(session_type, "wayland") == 0)
    return {Backend::kPortal, "XDG_SESSION_TYPE=wayland" + note};
  if (set(wayland_display)) return {Backend::kPortal, "WAYLAND_DISPLAY is set" + note};
  return {Backend::kX11, "not a Wayland session" + note};
}

const char* backend_name(Backend b) {
  return b == Backend::kPortal ? "ScreenCast portal + PipeWire" : "X11 (XShm)";
}

BackendChoice current_backend(const NativeLog& log) {
  BackendChoice c = choose_backend(std::getenv("TRELLICAST_CAPTURE"), std::getenv("XDG_SESSION_TYPE"),
                                   std::getenv("WAYLAND_DISPLAY"));
  std::string line = std::string("screen capture backend: ") + backend_name(c.backend) + " — " + c.reason;
  bool log_it = false;
  {
    std::lock_guard lock(g_mu);
    // Without a callback the line is not remembered, so a later call that has one still logs it.
    if (log.cb != nullptr && g_logged_choice != line) {
      g_logged_choice = line;
      log_it = true;
    }
  }
  // Called after the lock is released: a callback that reaches process_log() would otherwise
  // deadlock on g_mu.
  if (log_it) log.line("%s", line.c_str());
  return c;
}

void set_process_log(NativeLog log) {
  std::lock_guard lock(g_mu);
  g_log = log;
}

NativeLog process_log() {
  std::lock_guard lock(g_mu);
  return g_log;
}

std::unique_ptr<ScreenSource> open_screen(const NativeLog& log, std::string* error) {
  if (current_backend(log).backend == Backend::kPortal) return PortalScreen::open(log, error);
  return X11Screen::open(error);
}

bool has_screen_permission() {
  // A kept token counts without asking the portal, which may still refuse it later.
  if (current_backend(process_log()).backend == Backend::kPortal)
    return load_restore_token().has_value() || portal_granted_this_run();
  return can_open_display();
}

tc_screen_access request_screen_access() {
  NativeLog log = process_log();
  if (current_backend(log).backend == Backend::kPortal) return portal_request_permission(log);
  // X11 has no recording permission to ask for; access is having the display.
  return can_open_display() ? TC_SCREEN_ALLOWED : TC_SCREEN_UNREACHABLE;
}

}  // namespace trellicast::native
