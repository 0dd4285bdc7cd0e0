#pragma once
// The screen-recording permission commands: two thin wrappers over the capture
// seam and one that opens the desktop's privacy settings.

#include <string>
#include <vector>

#include "capture/capture_api.h"
#include "commands/child_reaper.h"
#include "commands/dispatcher.h"
#include "common/error.h"

namespace trellicast {

// The program that shows the system's screen-sharing / privacy settings, and
// its arguments (build settings; the program path is used as given, no PATH search).
struct SettingsOpener {
  std::string program;
  std::vector<std::string> args;
};

// Starts the opener and returns at once; `reaper` waits for it. Only a failure
// to start is an error ("open failed: ..."); the opener's own exit status is not.
Status open_settings(const SettingsOpener& opener, ChildReaper& reaper);

// check_screen_permission, request_screen_permission, open_screen_recording_settings.
void register_permission_commands(Dispatcher& dispatcher, SettingsOpener opener,
                                  const CaptureApi& capture = native_capture_api());

}  // namespace trellicast
