/*
 * Fills the page's two command tables by passing a dispatcher to each component's own registration
 * function, along with the configuration values it needs. Of these steps only the updater's can
 * fail here, and its error is returned at once, leaving the process and app commands after it
 * unregistered.
 */
#include "app/shell_commands.h"

#include "app/platform.h"
#include "commands/kv_store.h"
#include "commands/permission.h"
#include "commands/stream.h"
#include "common/log.h"
#include "tray/tray.h"
#include "updater/updater.h"

namespace trellicast {

void register_engine_commands(Dispatcher& commands, const AppConfig& config, AppHandlePtr app,
                              std::shared_ptr<StreamState> stream, TrayState& tray) {
  // The lambda holds its own copy of the identifier, so it does not depend on config staying
  // alive, and the folder is worked out when the lambda is called, not here.
  register_kv_commands(commands, [identifier = config.identifier]() { return xdg_app_data_dir(identifier); });
  register_tray_commands(commands, tray);
  register_stream_commands(commands, std::move(app), std::move(stream));
  register_permission_commands(commands, SettingsOpener{config.settings_program, config.settings_args});
}

Status register_platform_commands(Dispatcher& platform, const AppConfig& config,
                                  std::function<void()> let_new_copy_in) {
  register_opener_commands(platform);
  // A build without a key (every development build) offers no updates rather
  // than refusing to start.
  std::string endpoint = config.updater_pubkey.empty() ? std::string() : config.updater_endpoint;
  // Logged only when an endpoint was configured and the missing key switched it off; a
  // configuration with neither stays quiet.
  if (endpoint.empty() && !config.updater_endpoint.empty())
    log::get(log::kLib)->info("[Trellicast] no updater public key is configured; update checks are off");
  if (auto st = register_updater_commands(platform, endpoint, config.updater_pubkey, config.version);
      !st.ok())
    return st;
  register_process_commands(platform, std::move(let_new_copy_in));
  register_app_commands(platform, config.version);
  return {};
}

}  // namespace trellicast
