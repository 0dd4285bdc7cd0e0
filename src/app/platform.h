#pragma once
// The platform components' commands, addressed by the page as
// "<component>:<command>": the URL opener, process control and the
// application's own facts. (The updater
// registers its own in updater/updater.h.)

#include <functional>
#include <string>

#include "commands/dispatcher.h"

namespace trellicast {

// The addresses the URL opener hands to the desktop.
bool opener_allows(const std::string& url);

// "opener:open_url" {url}: opens an http:, https:, mailto: or tel: address
// with the desktop's default handler.
void register_opener_commands(Dispatcher& platform);

// "process:exit" {code?} and "process:restart" {}: leave the event loop with
// the code, or start a fresh copy of `program` (empty: this executable) first.
// `let_new_copy_in` (releasing the one-copy guard) runs once the new copy has
// started, never when it could not be started.
void register_process_commands(Dispatcher& platform, std::function<void()> let_new_copy_in = nullptr,
                               std::string program = {});

// "app:version" {}: the version of this build (the one the updater compares
// against), for the page's footer.
void register_app_commands(Dispatcher& platform, std::string version);

}  // namespace trellicast
