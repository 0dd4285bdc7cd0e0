#pragma once
// Which screen backend this session gets, chosen at run time: the ScreenCast portal on a
// Wayland session, XShm on X11. TRELLICAST_CAPTURE=x11|portal overrides the choice.

#include <memory>
#include <string>

#include "native_log.h"
#include "tc_capture.h"
#include "screen_source.h"

namespace trellicast::native {

enum class Backend { kX11, kPortal };

struct BackendChoice {
  Backend backend = Backend::kX11;
  std::string reason;
};

// The choice for these environment values (null: unset).
BackendChoice choose_backend(const char* override_value, const char* session_type, const char* wayland_display);
// The choice for this process's environment; logged the first time (and when it changes).
BackendChoice current_backend(const NativeLog& log);
const char* backend_name(Backend b);

// Where lines outside a capture go.
void set_process_log(NativeLog log);
NativeLog process_log();

// The screen of the chosen backend.
std::unique_ptr<ScreenSource> open_screen(const NativeLog& log, std::string* error);

// X11: the display opens. Portal: a restore token is kept, or sharing was allowed this run.
bool has_screen_permission();
// X11: the display opens (else unreachable). Portal: the system dialog (or the kept token,
// or the grant held from earlier in this run) allows sharing; refused when the user said no.
tc_screen_access request_screen_access();

}  // namespace trellicast::native
