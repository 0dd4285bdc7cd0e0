#pragma once
// Stand-ins for an encoder's output on an unchanged picture: all-skip P frames, each a
// copy of the picture before it at almost no cost. Slipped in between the encoder's own
// frames they keep the stream valid only while frame_num counts on (and with it the
// picture order, which follows frame_num here), so the encoder's slices pass through
// here and are renumbered.
//
// Only streams a stand-in can join are accepted: CAVLC, frames only, picture order from
// frame_num, one reference frame (so a stand-in never shifts a reference the encoder still
// means), one slice group, no weighted or redundant pictures.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "h264_bits.h"

namespace trellicast::native {

class SkipFrames {
 public:
  // Learns the stream from the encoder's SPS and PPS (NAL units, header byte first, no
  // start code). false: stand-ins cannot join this stream.
  bool configure(const uint8_t* sps, size_t sps_size, const uint8_t* pps, size_t pps_size);
  bool configured() const { return configured_; }

  // Appends one of the encoder's slice NAL units behind a start code, with frame_num
  // counting on from the frames before it (an IDR starts again at 0). Reads the slice
  // far enough to tell whether it skips every macroblock it covers.
  void append_slice(const uint8_t* nal, size_t size, std::vector<uint8_t>& annexb);
  // Whether the last picture appended through append_slice skipped every macroblock,
  // that is, the encoder itself found nothing to change in it.
  bool last_picture_all_skip() const { return configured_ && skipped_in_picture_ == mbs_; }

  // Appends an all-skip P frame with the next frame_num.
  void append_skip_frame(std::vector<uint8_t>& annexb);

 private:
  // Where one picture's slices are: the frame_num they get, and how many macroblocks
  // its slices skipped at their start.
  void begin_picture(bool idr, bool reference);
  // Reads a P slice header from after frame_num to slice_data; its first mb_skip_run.
  uint32_t first_skip_run(BitReader& r, uint32_t slice_type, uint32_t nal_ref_idc) const;

  bool configured_ = false;
  int log2_max_frame_num_ = 4;
  uint32_t pps_id_ = 0;
  uint32_t mbs_ = 0;  // macroblocks in a picture
  bool ref_idx_override_ = false;
  bool deblocking_control_ = false;

  uint32_t last_ref_frame_num_ = 0;
  uint32_t picture_frame_num_ = 0;
  uint32_t skipped_in_picture_ = 0;
  std::vector<uint8_t> rbsp_;  // reused: steady streams allocate nothing
};

}  // namespace trellicast::native
