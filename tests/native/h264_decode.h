#pragma once
// An H.264 decoder (libavcodec) for checking what the capture encodes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tc_test {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

struct DecodedPicture {
  int width = 0;
  int height = 0;
  bool full_range = false;
  bool bt709 = false;            // primaries, transfer and matrix all BT.709
  std::vector<uint8_t> y, u, v;  // tightly packed planes
  // With a strict decoder: the picture's frame_num and top-field picture order count, as
  // the decoder read them.
  int frame_num = -1;
  int poc = -1;
  // The colour at (x, y), converted back to RGB with the BT.709 full-range matrix.
  Rgb rgb_at(int x, int y) const;
};

class H264Decoder {
 public:
  // strict: a unit about which the decoder logs a warning or an error fails to decode,
  // and pictures carry their frame_num and picture order count.
  explicit H264Decoder(bool strict = false);
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;
  // Decodes one access unit; the picture it yields, if any.
  std::optional<DecodedPicture> decode(const std::vector<uint8_t>& au, std::string* error = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tc_test
