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
#include "tc_capture.h"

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

// Opens a portal session (with the kept token when there is one) and keeps the token it
// returns. A grant without a token (persistence not offered, or "remember" declined) has
// only the running session as its proof: that session is held for the next capture, which
// then asks no second time. Denied or cancelled: refused, the outcome logged. While a held
// grant still runs, answers allowed without asking. One dialog at a time.
tc_screen_access portal_request_permission(const NativeLog& log);
// Whether the user allowed sharing during this run (and did not refuse it since).
bool portal_granted_this_run();

}  // namespace trellicast::native
