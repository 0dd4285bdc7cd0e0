/*
 * Produces H.264 test media and cuts it into RTP packets. encode fills one reused picture with a
 * flat colour and returns the Annex B bytes x264 makes of it; packetize splits such bytes into NAL
 * units with split_annexb and wraps each one, whole or in fragments, with rtp_packet. The
 * encoder's picture timestamps and the packetizer's sequence numbers run on from call to call, so
 * one object of each should serve one stream.
 */
#include "support/h264_test_encoder.h"

#include <stdint.h>  // before x264.h
#include <x264.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tc_test {

struct H264TestEncoder::Impl {
  x264_t* enc = nullptr;
  x264_picture_t pic{};
  int width = 0;
  int height = 0;
  int64_t pts = 0;
  // Also runs when the H264TestEncoder constructor throws halfway, because impl_ is complete by
  // then. enc may therefore still be null.
  ~Impl() {
    if (enc != nullptr) x264_encoder_close(enc);
    x264_picture_clean(&pic);
  }
};

H264TestEncoder::H264TestEncoder(int width, int height, int fps, int keyint)
    : impl_(std::make_unique<Impl>()) {
  x264_param_t p;
  // The preset fills in the whole parameter struct, so it has to come before the settings below.
  // The profile comes after them, as it restricts what they chose.
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) throw std::runtime_error("x264 preset");
  p.i_width = width;
  p.i_height = height;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = static_cast<uint32_t>(fps);
  p.i_fps_den = 1;
  p.i_keyint_max = keyint;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  // With zerolatency, further threads would split each picture into several slices.
  p.i_threads = 1;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = 500;
  if (x264_param_apply_profile(&p, "baseline") < 0) throw std::runtime_error("x264 profile");
  impl_->enc = x264_encoder_open(&p);
  if (impl_->enc == nullptr) throw std::runtime_error("x264_encoder_open failed");
  if (x264_picture_alloc(&impl_->pic, X264_CSP_I420, width, height) < 0)
    throw std::runtime_error("x264 picture");
  impl_->width = width;
  impl_->height = height;
}

H264TestEncoder::~H264TestEncoder() = default;

EncodedPicture H264TestEncoder::encode(uint8_t y, uint8_t u, uint8_t v, bool force_idr) {
  auto& im = *impl_;
  // Fills whole rows, padding included, by using the stride instead of the width. The two chroma
  // planes have half the rows: 360 for a height of 720.
  std::memset(im.pic.img.plane[0], y, static_cast<size_t>(im.pic.img.i_stride[0]) * im.height);
  std::memset(im.pic.img.plane[1], u, static_cast<size_t>(im.pic.img.i_stride[1]) * (im.height / 2));
  std::memset(im.pic.img.plane[2], v, static_cast<size_t>(im.pic.img.i_stride[2]) * (im.height / 2));
  // x264 needs timestamps that rise with each picture; here they count pictures.
  im.pic.i_pts = im.pts++;
  im.pic.i_type = force_idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
  x264_nal_t* nals = nullptr;
  int n = 0;
  x264_picture_t out;
  int size = x264_encoder_encode(im.enc, &nals, &n, &im.pic, &out);
  if (size < 0) throw std::runtime_error("x264_encoder_encode failed");
  EncodedPicture res;
  // size covers all the NAL units together. When it is 0 the result stays empty.
  if (size > 0) res.annexb.assign(nals[0].p_payload, nals[0].p_payload + size);  // contiguous
  res.keyframe = out.b_keyframe != 0;
  return res;
}

std::vector<uint8_t> rtp_packet(uint16_t seq, uint32_t timestamp, bool marker,
                                std::span<const uint8_t> payload) {
  // The vector starts zeroed, which leaves the SSRC in bytes 8 to 11 at 0. Numbers go in high byte
  // first: seq 0x1234 becomes 12 34.
  std::vector<uint8_t> pkt(12 + payload.size());
  pkt[0] = 0x80;
  pkt[1] = marker ? 0x80 : 0x00;
  pkt[2] = static_cast<uint8_t>(seq >> 8);
  pkt[3] = static_cast<uint8_t>(seq);
  pkt[4] = static_cast<uint8_t>(timestamp >> 24);
  pkt[5] = static_cast<uint8_t>(timestamp >> 16);
  pkt[6] = static_cast<uint8_t>(timestamp >> 8);
  pkt[7] = static_cast<uint8_t>(timestamp);
  std::memcpy(pkt.data() + 12, payload.data(), payload.size());
  return pkt;
}

// The spans point into b and are valid only as long as its bytes are. Anything before the first
// start code is dropped. For 00 00 00 01 67 AA 00 00 00 01 68 the results are 67 AA and 68.
std::vector<std::span<const uint8_t>> split_annexb(std::span<const uint8_t> b) {
  std::vector<std::span<const uint8_t>> nals;
  size_t i = 0, start = std::string::npos;
  auto flush = [&](size_t end) {
    if (start == std::string::npos) return;
    while (end > start && b[end - 1] == 0) --end;  // trailing zeros belong to the next start code
    if (end > start) nals.push_back(b.subspan(start, end - start));
  };
  while (i + 2 < b.size()) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      flush(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  flush(b.size());
  return nals;
}

std::vector<std::vector<uint8_t>> H264RtpPacketizer::packetize(std::span<const uint8_t> annexb, uint32_t ts) {
  std::vector<std::vector<uint8_t>> out;
  auto nals = split_annexb(annexb);
  for (size_t n = 0; n < nals.size(); ++n) {
    auto nal = nals[n];
    const bool last_nal = n + 1 == nals.size();
    if (nal.size() <= max_payload_) {
      out.push_back(rtp_packet(seq_++, ts, last_nal, nal));
      continue;
    }
    const uint8_t header = nal[0];
    // Keeps the top three bits of the NAL header and replaces the type: 0x65 gives 0x7C.
    const uint8_t indicator = static_cast<uint8_t>((header & 0xE0) | 28);  // FU-A
    // Starts past the NAL header, whose bits travel in the two bytes put before each fragment.
    size_t off = 1;
    while (off < nal.size()) {
      // Those two bytes count towards the limit, so max_payload_ must be above 2 or the loop would
      // not advance. With 1200, a NAL of 3000 bytes gives fragments of 1198, 1198 and 603.
      const size_t chunk = std::min(max_payload_ - 2, nal.size() - off);
      std::vector<uint8_t> payload(2 + chunk);
      payload[0] = indicator;
      // The original type plus a start or end flag: for 0x65 the first fragment has 0x85, middle
      // ones 0x05 and the last 0x45.
      payload[1] = static_cast<uint8_t>((header & 0x1F) | (off == 1 ? 0x80 : 0) |
                                        (off + chunk == nal.size() ? 0x40 : 0));
      std::memcpy(payload.data() + 2, nal.data() + off, chunk);
      off += chunk;
      out.push_back(rtp_packet(seq_++, ts, last_nal && off == nal.size(), payload));
    }
  }
  return out;
}

}  // namespace tc_test
