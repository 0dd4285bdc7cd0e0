#pragma once
// The application configuration, compiled in from build settings and checked
// once at start-up.

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace trellicast {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // inside the embedded web assets
  std::string title;
  int width = 680;
  int height = 600;
  int min_width = 620;
  int min_height = 600;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the per-user data folder
  std::string description;
  WindowConfig window;
  std::string dev_url;                  // the development server the window may load instead
  std::string updater_endpoint;         // URL template with {{target}} and {{arch}}; empty: no updates
  std::string updater_pubkey;           // base64 of the minisign public-key text; empty: no updates
  std::string settings_program;         // opens the desktop's privacy / screen-sharing settings
  std::vector<std::string> settings_args;
};

// The values as the build settings gave them.
AppConfig compiled_config();

// Checks the configuration; answers why it cannot be used.
Status validate_config(const AppConfig& config);

// Runs `fn` on a thread named "tc-config" with an 8 MiB stack and joins it.
// Answers false when the thread cannot be created.
bool run_on_config_thread(const std::function<void()>& fn);

// Writes the one-line message to standard error and exits with status 101.
[[noreturn]] void exit_config_failed(const Error& why);

// Writes "fatal error: <text>" to standard error and exits with status 101.
[[noreturn]] void fatal(const std::string& text);

}  // namespace trellicast
