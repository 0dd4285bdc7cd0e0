#pragma once
// Every command the page can call, registered in one place, so the app and the
// test that holds them against bridge/catalog.json build the same tables.

#include <functional>
#include <memory>

#include "app/app_config.h"
#include "commands/dispatcher.h"
#include "commands/app_handle.h"

namespace trellicast {

struct StreamState;
struct TrayState;

// The engine's table: key-value store, tray, stream and permission commands.
void register_engine_commands(Dispatcher& commands, const AppConfig& config, AppHandlePtr app,
                              std::shared_ptr<StreamState> stream, TrayState& tray);

// The platform components' "<component>:<command>" commands, in their start
// order (URL opener, updater, process control), then the shell's own
// "app:version". Fails when the updater rejects its configuration.
// let_new_copy_in runs once process:restart has started the new copy.
Status register_platform_commands(Dispatcher& platform, const AppConfig& config,
                                  std::function<void()> let_new_copy_in = nullptr);

}  // namespace trellicast
