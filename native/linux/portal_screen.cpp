#include "portal_screen.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/unique_fd.h"
#include "restore_token.h"

namespace trellicast::native {
namespace {

constexpr auto kFormatTimeout = std::chrono::seconds(10);

// Serialises everything that may open the dialog, so two callers never show two.
std::mutex g_ask_mu;
// The grant of this run. Never held across a dialog: the permission check reads it.
std::mutex g_grant_mu;
std::unique_ptr<PortalSession> g_held;  // guarded by g_grant_mu
bool g_granted = false;                 // guarded by g_grant_mu

// The held session, when it still runs (it is no longer held then).
std::unique_ptr<PortalSession> take_held() {
  std::lock_guard lock(g_grant_mu);
  std::unique_ptr<PortalSession> s = std::move(g_held);
  if (s && s->ended()) s.reset();
  return s;
}

void record_answer(bool granted, std::unique_ptr<PortalSession> hold) {
  std::unique_ptr<PortalSession> dropped;  // ended outside the lock
  std::lock_guard lock(g_grant_mu);
  g_granted = granted;
  dropped = std::exchange(g_held, std::move(hold));
}

// A session from the kept token, else (or when the portal refuses the token) one that
// asks. The token it returns is kept at once (a portal may hand out a new one each time).
std::unique_ptr<PortalSession> open_session(const NativeLog& log, PortalSession::Outcome* outcome) {
  // A missing token becomes an empty string, which open() takes as a request without one.
  std::optional<std::string> token = load_restore_token();
  auto session = PortalSession::open(token.value_or(""), log, outcome);
  if (!session && outcome->bad_token) {
    // Only a refused token leads to a second try; a denial or a timeout returns at once, so the
    // user is not asked again. The outcome is reset first, or the second attempt would inherit
    // bad_token and the old error.
    clear_restore_token();
    *outcome = {};
    session = PortalSession::open("", log, outcome);
  }
  if (!session) return nullptr;
  if (!session->restore_token().empty()) {
    std::string error;
    // Failing to save is only logged: this session works, but the next one has no new token to
    // use.
    if (!save_restore_token(session->restore_token(), &error))
      log.line("portal: could not keep the restore token: %s", error.c_str());
  }
  return session;
}

// Whether PipeWire's socket answers. Without PipeWire the portal would only hang, so a
// restart attempt fails at once instead.
bool pipewire_reachable(std::string* error) {
  const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
  if (dir == nullptr || dir[0] == '\0') dir = std::getenv("XDG_RUNTIME_DIR");
  const char* name = std::getenv("PIPEWIRE_REMOTE");
  if (name == nullptr || name[0] == '\0') name = "pipewire-0";
  // With PIPEWIRE_REMOTE unset and XDG_RUNTIME_DIR=/run/user/1000 the path becomes
  // /run/user/1000/pipewire-0.
  if (dir == nullptr || dir[0] == '\0') return true;  // let the portal decide
  std::string path = name[0] == '/' ? std::string(name) : std::string(dir) + "/" + name;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the copy below includes; a longer one
  // cannot be probed, so it counts as reachable.
  if (path.size() >= sizeof addr.sun_path) return true;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  *error = "PipeWire is not running (" + path + ": " + std::strerror(errno) + ")";
  return false;
}

}  // namespace

std::unique_ptr<ScreenSource> PortalScreen::open(const NativeLog& log, std::string* error) {
  if (!pipewire_reachable(error)) return nullptr;
  PortalSession::Outcome outcome;
  std::unique_ptr<PortalScreen> screen(new PortalScreen());
  {
    std::lock_guard ask(g_ask_mu);
    screen->session_ = take_held();
    if (screen->session_) {
      log.line("portal: capturing with the session allowed this run");
    } else {
      screen->session_ = open_session(log, &outcome);
      if (!screen->session_ && outcome.denied) record_answer(false, nullptr);
      if (screen->session_ && screen->session_->restore_token().empty()) record_answer(true, nullptr);
    }
  }
  if (!screen->session_) {
    *error = outcome.denied ? "screen sharing was not allowed in the system dialog" : outcome.error;
    return nullptr;
  }
  screen->frames_ = PipeWireFrames::connect(screen->session_->take_pipewire_fd(), screen->session_->node_id(),
                                            log, error);
  if (!screen->frames_) return nullptr;
  Size size = screen->frames_->wait_format(kFormatTimeout, error);
  if (size.width <= 0 || size.height <= 0) return nullptr;
  screen->monitor_ = {0, 0, size.width, size.height};
  return screen;
}

bool PortalScreen::attach(Size capture, std::string*) {
  frames_->set_capture_size(capture, bound_);
  return true;
}

ScreenSource::Grab PortalScreen::grab(I420Frame& out, uint64_t* taken_ns) {
  if (session_->ended()) {
    loss_ = {0, session_->why()};
    return Grab::kLost;
  }
  Grab g = frames_->take(out, taken_ns);
  if (g == Grab::kLost) loss_ = frames_->loss();
  if (g == Grab::kResized) {
    const Size size = frames_->format_size();
    monitor_ = {0, 0, size.width, size.height};
  }
  return g;
}

tc_screen_access portal_request_permission(const NativeLog& log) {
  std::lock_guard ask(g_ask_mu);
  if (auto held = take_held()) {
    record_answer(true, std::move(held));
    return TC_SCREEN_ALLOWED;
  }
  PortalSession::Outcome outcome;
  auto session = open_session(log, &outcome);
  if (!session) {
    if (!outcome.denied) return TC_SCREEN_UNREACHABLE;
    record_answer(false, nullptr);
    return TC_SCREEN_REFUSED;
  }
  if (!session->restore_token().empty()) {
    // The kept token lets the capture start its own session without a dialog.
    log.line("portal: screen sharing allowed");
    record_answer(true, nullptr);
    return TC_SCREEN_ALLOWED;
  }
  log.line("portal: screen sharing allowed (no restore token given): the session is held for the capture");
  record_answer(true, std::move(session));
  return TC_SCREEN_ALLOWED;
}

bool portal_granted_this_run() {
  std::lock_guard lock(g_grant_mu);
  return g_granted;
}

}  // namespace trellicast::native
