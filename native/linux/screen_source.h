#pragma once
// The seam between the pacing loop and a platform's screen: one monitor, grabbed into
// I420 pictures of the capture size. X11 and the ScreenCast portal implement it.

#include <cstdint>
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
  virtual ~ScreenSource() = default;

  // Names the source in stop messages ("X11", "PipeWire", ...).
  virtual const char* domain() const = 0;
  virtual const Monitor& monitor() const = 0;
  // Prepares pictures of `capture` (the bounded size of monitor()).
  virtual bool attach(Size capture, std::string* error) = 0;

  // The bound of the capture size when the monitor changes size while grabbed: the new
  // size is bounded as a start at that size would be. 0: pictures at the monitor's size.
  void set_bound(int32_t bound) { bound_ = bound; }
  Size bounded(int32_t width, int32_t height) const {
    return bound_ > 0 ? capture_size(width, height, bound_) : Size{width, height};
  }

  enum class Grab {
    kFrame,    // `out` holds a new picture taken at `taken_ns`
    kSame,     // nothing changed since the last picture; `out` is untouched
    kLost,     // the screen is gone; lost() says why
    kResized,  // as kFrame, at a new size: monitor() changed and so did the picture's size
  };
  virtual Grab grab(I420Frame& out, uint64_t* taken_ns) = 0;

  struct Loss {
    long code = 0;
    std::string description;
  };
  virtual const Loss& lost() const = 0;

 protected:
  int32_t bound_ = 0;
};

}  // namespace trellicast::native
