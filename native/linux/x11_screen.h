#pragma once
// The screen side of a capture stream: the first monitor of an X display, grabbed through
// MIT-SHM with the cursor composited in and converted to I420; the DAMAGE extension
// tells which rows changed. X11 stays inside.

#include <cstdint>
#include <memory>
#include <string>

#include "screen_source.h"

namespace trellicast::native {

class X11Screen final : public ScreenSource {
 public:
  // Opens the display named by $DISPLAY and finds its first monitor (the primary XRandR
  // output when it is active, else the first active output, else the whole screen).
  static std::unique_ptr<ScreenSource> open(std::string* error);
  ~X11Screen() override;
  X11Screen(const X11Screen&) = delete;
  X11Screen& operator=(const X11Screen&) = delete;

  const char* domain() const override { return "X11"; }
  const Monitor& monitor() const override;
  // Sets up the shared-memory image and the cursor tracking for frames of `capture`.
  bool attach(Size capture, std::string* error) override;

  // Grabs the monitor into `out` (resized to the capture size). Only the rows the X server
  // reported as changed are grabbed and converted again (everything without DAMAGE, and
  // the first time); kSame when nothing changed, kLost when the display is gone. After a
  // RandR change the monitor is measured again: a new size or place (the new primary
  // monitor when the old one went away) is grabbed whole at once and gives kResized.
  Grab grab(I420Frame& out, uint64_t* taken_ns) override;
  const Loss& lost() const override;

 private:
  struct Impl;
  explicit X11Screen(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether the X display named by $DISPLAY can be opened.
bool can_open_display();

}  // namespace trellicast::native
