#pragma once
// I420 pictures and the conversion of screen pixels (32-bit BGRX in memory) into them,
// BT.709 full range.

#include <cstddef>
#include <stdlib.h>

#include <cstdint>

#include "common/handle.h"

namespace trellicast::native {

// An I420 picture of width x height. The planes are allocated for the size rounded up to
// even (the coded size an H.264 encoder needs); pad() fills the extra row and column.
class I420Frame {
 public:
  I420Frame() = default;
  // Reallocates only when the size changes.
  void resize(int32_t width, int32_t height);
  void pad();

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  int32_t coded_width() const { return (width_ + 1) & ~1; }
  int32_t coded_height() const { return (height_ + 1) & ~1; }
  bool empty() const { return width_ == 0; }

  uint8_t* y() { return y_; }
  uint8_t* u() { return u_; }
  uint8_t* v() { return v_; }
  const uint8_t* y() const { return y_; }
  const uint8_t* u() const { return u_; }
  const uint8_t* v() const { return v_; }
  int32_t stride_y() const { return coded_width(); }
  int32_t stride_uv() const { return coded_width() / 2; }

  // Set by whoever last wrote the whole picture, so that writer can tell later what the
  // picture holds and update only what changed since. 0 (unknown) after a resize.
  uint64_t content_tag() const { return content_tag_; }
  void set_content_tag(uint64_t tag) { content_tag_ = tag; }

 private:
  Handle<uint8_t, ::free> data_;  // aligned_alloc'd
  int32_t width_ = 0;
  int32_t height_ = 0;
  uint64_t content_tag_ = 0;
  uint8_t* y_ = nullptr;
  uint8_t* u_ = nullptr;
  uint8_t* v_ = nullptr;
};

// Converts a w x h picture of 32-bit pixels (B, G, R, X bytes) into `dst`, which must have
// the same width and height. BT.709 coefficients, full range.
void bgrx_to_i420_bt709(const uint8_t* src, int32_t src_stride, I420Frame& dst);
// The same for rows [begin, end) only (`begin` even), leaving the rest of `dst` as it was;
// `src` is still the whole picture.
void bgrx_rows_to_i420_bt709(const uint8_t* src, int32_t src_stride, I420Frame& dst, int32_t begin, int32_t end);
// The same for R, G, B, X bytes.
void rgbx_to_i420_bt709(const uint8_t* src, int32_t src_stride, I420Frame& dst);

// Scales `src` into `dst` (both keep their own sizes), then pads `dst`.
void scale_i420(const I420Frame& src, I420Frame& dst);

}  // namespace trellicast::native
