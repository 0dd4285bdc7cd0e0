#include "portal_screen.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/unique_fd.h"
#include "restore_token.h"

namespace trellicast::native {
namespace {

constexpr auto kFormatTimeout = std::chrono::seconds(10);

// A session from the kept token, else (or when the portal refuses the token) one that
// asks. The token it returns is kept at once (a portal may hand out a new one each time).
std::unique_ptr<PortalSession> open_session(const NativeLog& log, PortalSession::Outcome* outcome) {
  std::optional<std::string> token = load_restore_token();
  auto session = PortalSession::open(token.value_or(""), log, outcome);
  if (!session && outcome->bad_token) {
    clear_restore_token();
    *outcome = {};
    session = PortalSession::open("", log, outcome);
  }
  if (!session) return nullptr;
  if (!session->restore_token().empty()) {
    std::string error;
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
  if (dir == nullptr || dir[0] == '\0') return true;  // let the portal decide
  std::string path = name[0] == '/' ? std::string(name) : std::string(dir) + "/" + name;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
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
  screen->session_ = open_session(log, &outcome);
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

bool portal_request_permission(const NativeLog& log) {
  PortalSession::Outcome outcome;
  auto session = open_session(log, &outcome);
  if (!session) return false;
  log.line("portal: screen sharing allowed%s", session->restore_token().empty() ? " (no restore token given)" : "");
  return true;
}

}  // namespace trellicast::native
