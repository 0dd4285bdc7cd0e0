#pragma once
// Pictures of one PipeWire video node (the portal's screen stream), received on PipeWire's
// own thread, converted there to I420 of the capture size and handed to the pacing thread.
// Accepts BGRx/BGRA/RGBx/RGBA in shared memory (MemFd, MemPtr) and mappable DMA-BUF;
// honours stride, crop and damage. Frames come only when the screen changes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "capture_size.h"
#include "common/unique_fd.h"
#include "i420.h"
#include "native_log.h"
#include "screen_source.h"

namespace trellicast::native {

class PipeWireFrames {
 public:
  // Connects a stream to `node` over `fd` (a PipeWire connection the portal opened).
  static std::unique_ptr<PipeWireFrames> connect(UniqueFd fd, uint32_t node, const NativeLog& log,
                                                 std::string* error);
  ~PipeWireFrames();
  PipeWireFrames(const PipeWireFrames&) = delete;
  PipeWireFrames& operator=(const PipeWireFrames&) = delete;

  // Waits until the stream has agreed on a format; its picture size, or 0x0 on failure.
  Size wait_format(std::chrono::milliseconds timeout, std::string* error);
  // The size of the pictures take() hands out, and the bound it follows when the stream
  // agrees on another picture size (a monitor's mode change renegotiates the format on
  // the same stream). Called once, before the first take().
  void set_capture_size(Size capture, int32_t bound);
  // The picture size the stream agreed on last.
  Size format_size() const;

  // kFrame: `out` (swapped with the newest picture) is new; kResized: the same, of another
  // size than the picture before; kSame: nothing new; kLost: the stream ended, loss() says why.
  ScreenSource::Grab take(I420Frame& out, uint64_t* taken_ns);
  ScreenSource::Loss loss() const;

  struct Impl;

 private:
  explicit PipeWireFrames(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace trellicast::native
