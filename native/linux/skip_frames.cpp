#include "skip_frames.h"

#include <algorithm>

namespace trellicast::native {
namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr int kNalSlice = 1;
constexpr int kNalIdr = 5;
constexpr uint32_t kSliceP = 0;

bool high_profile(uint32_t profile) {
  constexpr uint32_t kHigh[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  return std::find(std::begin(kHigh), std::end(kHigh), profile) != std::end(kHigh);
}

}  // namespace

bool SkipFrames::configure(const uint8_t* sps, size_t sps_size, const uint8_t* pps, size_t pps_size) {
  configured_ = false;
  last_ref_frame_num_ = picture_frame_num_ = skipped_in_picture_ = 0;
  if (sps_size < 2 || pps_size < 2) return false;

  unescape(sps + 1, sps_size - 1, rbsp_);
  BitReader s(rbsp_.data(), rbsp_.size());
  const uint32_t profile = s.u(8);
  s.u(16);  // constraint flags, level
  const uint32_t sps_id = s.ue();
  if (high_profile(profile)) {
    if (s.ue() == 3) s.u(1);  // chroma format, separate planes
    s.ue();                   // bit depths
    s.ue();
    s.u(1);
    if (s.u(1)) return false;  // scaling matrices
  }
  const uint32_t log2_max_frame_num = s.ue() + 4;
  if (s.ue() != 2) return false;  // picture order from frame_num
  if (s.ue() != 1) return false;  // one reference frame
  s.u(1);                         // gaps in frame_num allowed
  const uint32_t width_mbs = s.ue() + 1;
  const uint32_t height_mbs = s.ue() + 1;
  if (!s.u(1)) return false;  // frames only
  if (!s.ok() || log2_max_frame_num > 16) return false;

  unescape(pps + 1, pps_size - 1, rbsp_);
  BitReader p(rbsp_.data(), rbsp_.size());
  const uint32_t pps_id = p.ue();
  if (p.ue() != sps_id) return false;
  if (p.u(1)) return false;  // CABAC
  p.u(1);                    // bottom field order: no fields here
  if (p.ue() != 0) return false;  // slice groups
  const bool ref_idx_override = p.ue() != 0;
  p.ue();                    // list 1: no B slices
  if (p.u(1)) return false;  // weighted prediction
  p.u(2);
  p.se();  // initial QP, QS, chroma offset
  p.se();
  p.se();
  const bool deblocking_control = p.u(1);
  p.u(1);                    // constrained intra
  if (p.u(1)) return false;  // redundant pictures
  if (!p.ok()) return false;

  log2_max_frame_num_ = static_cast<int>(log2_max_frame_num);
  pps_id_ = pps_id;
  mbs_ = width_mbs * height_mbs;
  ref_idx_override_ = ref_idx_override;
  deblocking_control_ = deblocking_control;
  configured_ = true;
  return true;
}

void SkipFrames::begin_picture(bool idr, bool reference) {
  picture_frame_num_ = idr ? 0 : (last_ref_frame_num_ + 1) & ((1u << log2_max_frame_num_) - 1);
  if (reference) last_ref_frame_num_ = picture_frame_num_;
  skipped_in_picture_ = 0;
}

uint32_t SkipFrames::first_skip_run(BitReader& r, uint32_t slice_type, uint32_t nal_ref_idc) const {
  if (slice_type % 5 != kSliceP) return 0;
  if (r.u(1)) r.ue();  // number of active references
  if (r.u(1)) {        // reference list changes
    for (uint32_t op = r.ue(); op != 3 && r.ok(); op = r.ue()) r.ue();
  }
  if (nal_ref_idc != 0 && r.u(1)) {  // memory management operations
    for (uint32_t op = r.ue(); op != 0 && r.ok(); op = r.ue()) {
      if (op == 1 || op == 2 || op == 3 || op == 4 || op == 6) r.ue();
      if (op == 3) r.ue();
    }
  }
  r.se();  // QP delta
  if (deblocking_control_ && r.ue() != 1) {
    r.se();
    r.se();
  }
  const uint32_t run = r.ue();
  return r.ok() ? run : 0;
}

void SkipFrames::append_slice(const uint8_t* nal, size_t size, std::vector<uint8_t>& annexb) {
  const int type = size > 0 ? nal[0] & 0x1f : 0;
  if (!configured_ || size < 2 || (type != kNalSlice && type != kNalIdr)) {
    annexb.insert(annexb.end(), kStartCode, kStartCode + 4);
    annexb.insert(annexb.end(), nal, nal + size);
    return;
  }
  const uint32_t nal_ref_idc = (nal[0] >> 5) & 3;
  // The header up to the first skip run fits in a few bytes of a P slice.
  uint8_t head[48];
  BitReader r(head, unescape_prefix(nal + 1, size - 1, head, sizeof head));
  const uint32_t first_mb = r.ue();
  const uint32_t slice_type = r.ue();
  r.ue();  // PPS
  const size_t frame_num_at = r.position();
  const uint32_t frame_num = r.u(log2_max_frame_num_);
  const bool header_read = r.ok();
  if (first_mb == 0) begin_picture(type == kNalIdr, nal_ref_idc != 0);
  if (r.ok() && type == kNalSlice) skipped_in_picture_ += first_skip_run(r, slice_type, nal_ref_idc);

  annexb.insert(annexb.end(), kStartCode, kStartCode + 4);
  if (!header_read || frame_num == picture_frame_num_) {
    annexb.insert(annexb.end(), nal, nal + size);
    return;
  }
  // A fixed-width field: everything after it stays where it was.
  unescape(nal + 1, size - 1, rbsp_);
  put_bits(rbsp_.data(), frame_num_at, log2_max_frame_num_, picture_frame_num_);
  annexb.push_back(nal[0]);
  escape_append(rbsp_.data(), rbsp_.size(), annexb);
}

void SkipFrames::append_skip_frame(std::vector<uint8_t>& annexb) {
  begin_picture(false, true);
  rbsp_.clear();
  BitWriter w(rbsp_);
  w.ue(0);       // first macroblock
  w.ue(5);       // P, as every slice of the picture
  w.ue(pps_id_);
  w.u(log2_max_frame_num_, picture_frame_num_);
  w.u(1, ref_idx_override_ ? 1 : 0);
  if (ref_idx_override_) w.ue(0);  // one reference: the picture before
  w.u(1, 0);  // reference list as it is
  w.u(1, 0);  // sliding window
  w.se(0);    // QP delta
  if (deblocking_control_) w.ue(1);  // no deblocking: a copy has no edges to smooth
  w.ue(mbs_);  // every macroblock skipped
  w.trailing();
  annexb.insert(annexb.end(), kStartCode, kStartCode + 4);
  annexb.push_back(0x41);  // a reference (nal_ref_idc 2), non-IDR slice
  escape_append(rbsp_.data(), rbsp_.size(), annexb);
  skipped_in_picture_ = mbs_;
}

}  // namespace trellicast::native
