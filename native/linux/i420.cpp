#include "i420.h"

#include <libyuv/scale.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace trellicast::native {

void I420Frame::resize(int32_t width, int32_t height) {
  if (width == width_ && height == height_ && data_) return;
  width_ = width;
  height_ = height;
  content_tag_ = 0;
  size_t luma = static_cast<size_t>(coded_width()) * static_cast<size_t>(coded_height());
  size_t chroma = luma / 4;
  // 64-byte alignment keeps the SIMD rows of libyuv and x264 on their fast paths.
  size_t bytes = (luma + 2 * chroma + 63) & ~size_t{63};
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(64, bytes));
  if (p == nullptr) throw std::bad_alloc();
  data_.reset(p);
  y_ = p;
  u_ = p + luma;
  v_ = u_ + chroma;
}

void I420Frame::pad() {
  int32_t cw = coded_width();
  if (cw != width_) {
    for (int32_t row = 0; row < height_; ++row) {
      uint8_t* line = y_ + static_cast<ptrdiff_t>(row) * cw;
      line[width_] = line[width_ - 1];
    }
  }
  if (coded_height() != height_) {
    std::memcpy(y_ + static_cast<ptrdiff_t>(height_) * cw, y_ + static_cast<ptrdiff_t>(height_ - 1) * cw, cw);
  }
}

namespace {

// Fixed-point BT.709 full range, 8 fractional bits:
//   Y  =  0.2126 R + 0.7152 G + 0.0722 B
//   Cb = -0.1146 R - 0.3854 G + 0.5    B + 128
//   Cr =  0.5    R - 0.4542 G - 0.0458 B + 128
// The Y weights sum to 256 so white stays 255.
constexpr int kYR = 54, kYG = 183, kYB = 19;
constexpr int kUR = -29, kUG = -99, kUB = 128;
constexpr int kVR = 128, kVG = -116, kVB = -12;

// Chroma from the 2x2 average. 16-bit lanes hold every intermediate: |weights| sum to
// 256 at most, so |weighted| <= 32640. Pure blue (Cb) and pure red (Cr) reach 256.
inline uint8_t chroma(int16_t weighted) {
  // Rounded division by 256 without the +128 that could overflow 16 bits.
  auto c = static_cast<int16_t>((weighted >> 8) + ((weighted >> 7) & 1) + 128);
  return static_cast<uint8_t>(c > 255 ? 255 : c);
}

// Two source rows (r0, r1; r1 may equal r0) into two luma rows and one chroma row.
// `w` is the picture width; an odd last column is paired with itself.
// kR/kB: the byte offsets of red and blue in a pixel (BGRX: 2/0, RGBX: 0/2).
template <int kR, int kB>
inline __attribute__((always_inline)) void convert_row_pair(const uint8_t* __restrict r0,
                                                            const uint8_t* __restrict r1, int32_t w,
                                                            uint8_t* __restrict y0, uint8_t* __restrict y1,
                                                            uint8_t* __restrict u, uint8_t* __restrict v) {
  int32_t even = w & ~1;
  // 16-bit lanes suffice for luma (the weights sum to 256), which doubles the vector width.
  for (int32_t x = 0; x < w; ++x) {
    const uint8_t* p = r0 + 4 * x;
    y0[x] = static_cast<uint8_t>(static_cast<uint16_t>(kYR * p[kR] + kYG * p[1] + kYB * p[kB] + 128) >> 8);
  }
  for (int32_t x = 0; x < w; ++x) {
    const uint8_t* q = r1 + 4 * x;
    y1[x] = static_cast<uint8_t>(static_cast<uint16_t>(kYR * q[kR] + kYG * q[1] + kYB * q[kB] + 128) >> 8);
  }
  for (int32_t i = 0; i < even / 2; ++i) {
    const uint8_t* a = r0 + 8 * i;
    const uint8_t* b = r1 + 8 * i;
    auto bs = static_cast<int16_t>((a[kB] + a[kB + 4] + b[kB] + b[kB + 4] + 2) >> 2);
    auto gs = static_cast<int16_t>((a[1] + a[5] + b[1] + b[5] + 2) >> 2);
    auto rs = static_cast<int16_t>((a[kR] + a[kR + 4] + b[kR] + b[kR + 4] + 2) >> 2);
    u[i] = chroma(static_cast<int16_t>(kUR * rs + kUG * gs + kUB * bs));
    v[i] = chroma(static_cast<int16_t>(kVR * rs + kVG * gs + kVB * bs));
  }
  if (w & 1) {
    const uint8_t* a = r0 + 4 * (w - 1);
    const uint8_t* b = r1 + 4 * (w - 1);
    auto bs = static_cast<int16_t>((a[kB] + b[kB] + 1) >> 1);
    auto gs = static_cast<int16_t>((a[1] + b[1] + 1) >> 1);
    auto rs = static_cast<int16_t>((a[kR] + b[kR] + 1) >> 1);
    u[w / 2] = chroma(static_cast<int16_t>(kUR * rs + kUG * gs + kUB * bs));
    v[w / 2] = chroma(static_cast<int16_t>(kVR * rs + kVG * gs + kVB * bs));
  }
}

// The same rows compiled for AVX2 and for the baseline, picked once at run time. (An
// explicit choice rather than target_clones: ifunc resolvers run before the sanitizer
// runtimes are up.)
using RowPairFn = void (*)(const uint8_t*, const uint8_t*, int32_t, uint8_t*, uint8_t*, uint8_t*, uint8_t*);

template <int kR, int kB>
__attribute__((target("avx2"))) void convert_row_pair_avx2(const uint8_t* r0, const uint8_t* r1, int32_t w,
                                                           uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v) {
  convert_row_pair<kR, kB>(r0, r1, w, y0, y1, u, v);
}

template <int kR, int kB>
void convert_row_pair_base(const uint8_t* r0, const uint8_t* r1, int32_t w, uint8_t* y0, uint8_t* y1,
                           uint8_t* u, uint8_t* v) {
  convert_row_pair<kR, kB>(r0, r1, w, y0, y1, u, v);
}

template <int kR, int kB>
RowPairFn pick_row_pair() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? convert_row_pair_avx2<kR, kB> : convert_row_pair_base<kR, kB>;
}

void convert_rows(RowPairFn row_pair, const uint8_t* src, int32_t src_stride, I420Frame& dst, int32_t begin,
                  int32_t end) {
  int32_t w = dst.width(), h = dst.height();
  int32_t sy = dst.stride_y(), suv = dst.stride_uv();
  for (int32_t row = std::max(begin, 0) & ~1; row < std::min(end, h); row += 2) {
    const uint8_t* r0 = src + static_cast<ptrdiff_t>(row) * src_stride;
    const uint8_t* r1 = row + 1 < h ? r0 + src_stride : r0;
    uint8_t* y0 = dst.y() + static_cast<ptrdiff_t>(row) * sy;
    uint8_t* y1 = y0 + sy;  // inside the padded plane also for an odd last row
    row_pair(r0, r1, w, y0, y1, dst.u() + static_cast<ptrdiff_t>(row / 2) * suv,
             dst.v() + static_cast<ptrdiff_t>(row / 2) * suv);
  }
  if (dst.coded_width() != w) dst.pad();
}

}  // namespace

void bgrx_to_i420_bt709(const uint8_t* src, int32_t src_stride, I420Frame& dst) {
  bgrx_rows_to_i420_bt709(src, src_stride, dst, 0, dst.height());
}

void bgrx_rows_to_i420_bt709(const uint8_t* src, int32_t src_stride, I420Frame& dst, int32_t begin, int32_t end) {
  static const RowPairFn row_pair = pick_row_pair<2, 0>();
  convert_rows(row_pair, src, src_stride, dst, begin, end);
}

void rgbx_to_i420_bt709(const uint8_t* src, int32_t src_stride, I420Frame& dst) {
  static const RowPairFn row_pair = pick_row_pair<0, 2>();
  convert_rows(row_pair, src, src_stride, dst, 0, dst.height());
}

void scale_i420(const I420Frame& src, I420Frame& dst) {
  libyuv::I420Scale(src.y(), src.stride_y(), src.u(), src.stride_uv(), src.v(), src.stride_uv(), src.width(),
                    src.height(), dst.y(), dst.stride_y(), dst.u(), dst.stride_uv(), dst.v(), dst.stride_uv(),
                    dst.width(), dst.height(), libyuv::kFilterBox);
  dst.pad();
}

}  // namespace trellicast::native
