#include "commands/stream.h"

#include "capture/capture_api.h"

#include "stream/publisher.h"
#include "webrtc/dtls_warmup.h"

namespace trellicast {

StreamState::StreamState() : warm_up_(warm_dtls_certificate()) {}
// Defined here, where Publisher is a complete type, because destroying the slot's unique_ptr needs
// one.
StreamState::~StreamState() = default;

void StreamState::wait_prepared() {
  if (warm_up_.joinable()) warm_up_.join();
}

std::string_view screen_access_denied(tc_screen_access access) {
  return access == TC_SCREEN_REFUSED ? kScreenSharingRefused : kScreenUnreachable;
}

Status start_stream(const AppHandlePtr& app, StreamState& state, const StartArgs& args, const CaptureApi& capture) {
  install_native_log();
  if (tc_screen_access access = capture.request_screen_access(); access != TC_SCREEN_ALLOWED)
    return Error(std::string(screen_access_denied(access)));
  PublisherOptions opts;
  opts.capture_api = &capture;
  auto publisher = Publisher::start(app, args, opts);
  if (!publisher.ok()) return Error(publisher.error().render());
  std::unique_ptr<Publisher> previous;
  {
    std::lock_guard lock(state.mu);
    previous = std::exchange(state.slot, std::move(publisher).value());
  }
  // A second start while a session is held replaces it; the old one is stopped
  // so that its capture and resource do not leak.
  if (previous) previous->stop();
  return {};
}

void stop_stream(StreamState& state) {
  std::unique_ptr<Publisher> publisher;
  {
    std::lock_guard lock(state.mu);
    // Moving out leaves the slot null, so of two concurrent stops one gets the session and the
    // other does nothing.
    publisher = std::move(state.slot);
  }
  if (publisher) publisher->stop();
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
