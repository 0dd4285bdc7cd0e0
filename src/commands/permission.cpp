#include "commands/permission.h"

#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string_view>

#include "common/log.h"
#include "common/utf8.h"
#include "tc_capture.h"

extern char** environ;

namespace trellicast {
namespace {

// The native layer's lines outside a capture (backend choice, the portal's answers).
void native_log_line(const char* message, void*) noexcept {
  if (message == nullptr) return;
  const std::string_view text(message);
  if (!utf8::valid(text)) return;
  log::get(log::kCapture)->info("[tc_capture] {}", text);
}

}  // namespace

void install_native_log() {
  tc_capture_set_log(native_log_line, nullptr);
}

Status open_settings(const SettingsOpener& opener) {
  std::vector<std::string> argv_strings;
  argv_strings.push_back(opener.program);
  argv_strings.insert(argv_strings.end(), opener.args.begin(), opener.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The child inherits our standard input, output and error.
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, opener.program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return Error("open failed", Error::from_errno(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error("open failed", Error::from_errno(errno));
  }
  return {};
}

void register_permission_commands(Dispatcher& dispatcher, SettingsOpener opener) {
  install_native_log();
  dispatcher.add_sync("check_screen_permission", [](const nlohmann::json&) -> CommandResult {
    return nlohmann::json(tc_capture_has_screen_permission());
  });
  // Off the main thread: on Wayland it waits for the user's answer in the system dialog.
  dispatcher.add_async("request_screen_permission", [](const nlohmann::json&) -> CommandResult {
    return nlohmann::json(tc_capture_request_screen_permission());
  });
  dispatcher.add_sync("open_screen_recording_settings",
                      [opener = std::move(opener)](const nlohmann::json&) -> CommandResult {
                        if (auto st = open_settings(opener); !st.ok()) return st.take_error();
                        return nlohmann::json(nullptr);
                      });
}

}  // namespace trellicast
