#pragma once
// The stream commands: start_stream and stop_stream over the one session slot.

#include <memory>
#include <mutex>
#include <thread>

#include "capture/capture_api.h"
#include "commands/app_handle.h"
#include "commands/dispatcher.h"
#include "commands/start_args.h"

namespace trellicast {

class Publisher;

// At most one session. The mutex is held only to read, take or replace the slot.
// Creating it starts, on a thread of its own, what the first session would
// otherwise wait for (the WebRTC stack and its DTLS certificate), so that a
// start_stream that comes later does not.
struct StreamState {
  StreamState();
  ~StreamState();
  // Waits until that preparation has ended; for an owner that starts a stream
  // at once. The creating thread only, once.
  void wait_prepared();

  std::mutex mu;
  std::unique_ptr<Publisher> slot;

 private:
  std::jthread warm_up_;
};

// What a start that may not capture the screen answers, by the kind of no.
inline constexpr std::string_view kScreenUnreachable =
    "Screen capture is not available: Trellicast cannot reach your display. Start Trellicast from your desktop "
    "session, then try again.";
inline constexpr std::string_view kScreenSharingRefused =
    "Screen sharing was refused, or the screen-sharing dialog was closed. Start streaming again and choose a "
    "screen to share.";
std::string_view screen_access_denied(tc_screen_access access);

// Starts a session and puts it in the slot; the error is the whole cause chain.
Status start_stream(const AppHandlePtr& app, StreamState& state, const StartArgs& args,
                    const CaptureApi& capture = native_capture_api());
// Takes the session out of the slot and runs its stop sequence. Never fails.
void stop_stream(StreamState& state);

// Registers start_stream and stop_stream (both run off the caller's thread).
void register_stream_commands(Dispatcher& dispatcher, AppHandlePtr app, std::shared_ptr<StreamState> state);

}  // namespace trellicast
