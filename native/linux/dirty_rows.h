#pragma once
// Rows of the screen that changed: a few disjoint row ranges, kept in a fixed array so the
// per-frame path allocates nothing. Rows, not rectangles: a shared-memory grab of whole
// rows lands in place in the kept image.

#include <algorithm>
#include <array>
#include <cstdint>

namespace trellicast::native {

struct RowRange {
  int32_t begin = 0;  // first row
  int32_t end = 0;    // one past the last
};

class DirtyRows {
 public:
  static constexpr int kMax = 8;

  // Adds rows [begin, end), clipped to [0, height); ends are widened to even rows, since
  // a chroma row covers two picture rows.
  void add(int32_t begin, int32_t end, int32_t height) {
    begin = std::max(begin, 0) & ~1;
    end = std::min((std::min(end, height) + 1) & ~1, height);
    if (begin >= end) return;
    RowRange r{begin, end};
    // Absorb every range it touches.
    int kept = 0;
    for (int i = 0; i < n_; ++i) {
      if (ranges_[i].end >= r.begin && ranges_[i].begin <= r.end) {
        r.begin = std::min(r.begin, ranges_[i].begin);
        r.end = std::max(r.end, ranges_[i].end);
      } else {
        ranges_[kept++] = ranges_[i];
      }
    }
    n_ = kept;
    if (n_ == kMax) {
      // Too scattered: one range over all of them.
      for (int i = 0; i < n_; ++i) {
        r.begin = std::min(r.begin, ranges_[i].begin);
        r.end = std::max(r.end, ranges_[i].end);
      }
      n_ = 0;
    }
    ranges_[n_++] = r;
  }
  void add(const DirtyRows& other, int32_t height) {
    for (const RowRange& r : other) add(r.begin, r.end, height);
  }
  bool overlaps(int32_t begin, int32_t end) const {
    for (int i = 0; i < n_; ++i)
      if (ranges_[i].begin < end && begin < ranges_[i].end) return true;
    return false;
  }
  bool empty() const { return n_ == 0; }
  void clear() { n_ = 0; }
  const RowRange* begin() const { return ranges_.data(); }
  const RowRange* end() const { return ranges_.data() + n_; }

 private:
  std::array<RowRange, kMax> ranges_{};
  int n_ = 0;
};

}  // namespace trellicast::native
