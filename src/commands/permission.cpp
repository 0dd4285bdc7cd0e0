#include "commands/permission.h"

#include <spawn.h>

#include <memory>

extern char** environ;

namespace trellicast {

Status open_settings(const SettingsOpener& opener, ChildReaper& reaper) {
  std::vector<std::string> argv_strings;
  argv_strings.push_back(opener.program);
  argv_strings.insert(argv_strings.end(), opener.args.begin(), opener.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The child inherits our standard input, output and error. A program that
  // cannot be run is reported here (posix_spawn waits for the exec); the window
  // it opens is not waited for: the caller runs on the main thread.
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, opener.program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return Error("open failed", Error::from_errno(rc));
  reaper.adopt(pid);
  return {};
}

void register_permission_commands(Dispatcher& dispatcher, SettingsOpener opener, const CaptureApi& capture) {
  install_native_log();
  dispatcher.add_sync("check_screen_permission", [&capture](const nlohmann::json&) -> CommandResult {
    return nlohmann::json(capture.has_screen_permission());
  });
  // Off the main thread: on Wayland it waits for the user's answer in the system dialog.
  dispatcher.add_async("request_screen_permission", [&capture](const nlohmann::json&) -> CommandResult {
    return nlohmann::json(capture.request_screen_access() == TC_SCREEN_ALLOWED);
  });
  // Lives as long as the command table.
  auto reaper = std::make_shared<ChildReaper>();
  dispatcher.add_sync("open_screen_recording_settings",
                      [opener = std::move(opener), reaper](const nlohmann::json&) -> CommandResult {
                        if (auto st = open_settings(opener, *reaper); !st.ok()) return st.take_error();
                        return nlohmann::json(nullptr);
                      });
}

}  // namespace trellicast
