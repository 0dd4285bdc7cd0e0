#pragma once
// The screen side of a capture stream: the first monitor of an X display, grabbed through
// MIT-SHM with the cursor composited in and converted to I420. X11 stays inside.

#include <cstdint>
#include <memory>
#include <string>

#include "capture_size.h"
#include "i420.h"

namespace trellicast::native {

struct Monitor {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

class ScreenSource {
 public:
  // Opens the display named by $DISPLAY and finds its first monitor (the primary XRandR
  // output when it is active, else the first active output, else the whole screen).
  static std::unique_ptr<ScreenSource> open(std::string* error);
  ~ScreenSource();
  ScreenSource(const ScreenSource&) = delete;
  ScreenSource& operator=(const ScreenSource&) = delete;

  const Monitor& monitor() const;
  // Sets up the shared-memory image and the cursor tracking for frames of `capture`.
  bool attach(Size capture, std::string* error);

  // Grabs the monitor into `out` (resized to the capture size). On success `taken_ns` is
  // the host-clock time of the grab. false: the display or the monitor is gone; lost()
  // describes why.
  bool grab(I420Frame& out, uint64_t* taken_ns);
  struct Loss {
    long code = 0;
    std::string description;
  };
  const Loss& lost() const;

 private:
  struct Impl;
  explicit ScreenSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether the X display named by $DISPLAY can be opened.
bool can_open_display();

}  // namespace trellicast::native
