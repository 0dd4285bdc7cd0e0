#pragma once
// The screen on Wayland: a ScreenCast portal session (the kept restore token spares the
// dialog) and its PipeWire stream. Nothing new on screen gives kSame, so the pacing loop
// repeats the last picture.

#include <memory>
#include <string>

#include "native_log.h"
#include "pipewire_frames.h"
#include "portal_session.h"
#include "screen_source.h"

namespace trellicast::native {

class PortalScreen final : public ScreenSource {
 public:
  static std::unique_ptr<ScreenSource> open(const NativeLog& log, std::string* error);

  const char* domain() const override { return "PipeWire"; }
  const Monitor& monitor() const override { return monitor_; }
  bool attach(Size capture, std::string* error) override;
  Grab grab(I420Frame& out, uint64_t* taken_ns) override;
  const Loss& lost() const override { return loss_; }

 private:
  PortalScreen() = default;
  // The session outlives its stream: declared first, destroyed last.
  std::unique_ptr<PortalSession> session_;
  std::unique_ptr<PipeWireFrames> frames_;
  Monitor monitor_;
  Loss loss_;
};

// Opens a portal session (with the kept token when there is one), keeps the token it
// returns and ends the session. Denied or cancelled: false, the outcome logged.
bool portal_request_permission(const NativeLog& log);

}  // namespace trellicast::native
