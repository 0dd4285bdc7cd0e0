#include "commands/stream.h"

#include <tc_capture.h>

#include "commands/permission.h"
#include "webrtc_pub/publisher.h"

namespace trellicast {

StreamState::StreamState() = default;
StreamState::~StreamState() = default;

Status start_stream(const AppHandlePtr& app, StreamState& state, const StartArgs& args) {
  install_native_log();
  if (!tc_capture_request_screen_permission()) return Error(std::string(kScreenPermissionRequired));
  auto publisher = Publisher::start(app, args);
  if (!publisher.ok()) return Error(publisher.error().render());
  std::unique_ptr<Publisher> previous;
  {
    std::lock_guard lock(state.mu);
    previous = std::exchange(state.slot, std::move(publisher).value());
  }
  // A second start while a session is held replaces it; the old one is stopped
  // so that its capture and resource do not leak.
  if (previous) Publisher::stop(std::move(previous));
  return {};
}

void stop_stream(StreamState& state) {
  std::unique_ptr<Publisher> publisher;
  {
    std::lock_guard lock(state.mu);
    publisher = std::move(state.slot);
  }
  if (publisher) Publisher::stop(std::move(publisher));
}

void register_stream_commands(Dispatcher& dispatcher, AppHandlePtr app, std::shared_ptr<StreamState> state) {
  dispatcher.add_async("start_stream", [app, state](const nlohmann::json& args) -> CommandResult {
    auto start_args = decode_start_args(args);
    if (!start_args.ok()) return start_args.take_error();
    Status st = start_stream(app, *state, *start_args);
    if (!st.ok()) return st.take_error();
    return nlohmann::json(nullptr);
  });
  dispatcher.add_async("stop_stream", [state](const nlohmann::json&) -> CommandResult {
    stop_stream(*state);
    return nlohmann::json(nullptr);
  });
}

}  // namespace trellicast
