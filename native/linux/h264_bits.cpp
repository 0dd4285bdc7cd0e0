/*
 * Writes single bit fields in place and converts H.264 payloads to and from their escaped form,
 * where a 3 byte breaks up zero runs.
 */
#include "h264_bits.h"

namespace trellicast::native {

void put_bits(uint8_t* rbsp, size_t pos, int n, uint32_t v) {
  for (int i = 0; i < n; ++i, ++pos) {
    const auto mask = static_cast<uint8_t>(0x80 >> (pos % 8));
    // Zero bits are cleared too, so old contents don't matter: n=3, v=5 at pos 6 sets bits 6 and 8
    // and clears 7.
    if ((v >> (n - 1 - i)) & 1)
      rbsp[pos / 8] = static_cast<uint8_t>(rbsp[pos / 8] | mask);
    else
      rbsp[pos / 8] = static_cast<uint8_t>(rbsp[pos / 8] & ~mask);
  }
}

size_t unescape_prefix(const uint8_t* payload, size_t size, uint8_t* rbsp, size_t max) {
  size_t n = 0;
  int zeros = 0;
  for (size_t i = 0; i < size && n < max; ++i) {
    if (zeros >= 2 && payload[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = payload[i] == 0 ? zeros + 1 : 0;
    rbsp[n++] = payload[i];
  }
  return n;
}

void unescape(const uint8_t* payload, size_t size, std::vector<uint8_t>& rbsp) {
  // Unescaping never lengthens the data, so size bytes are enough before the trim.
  rbsp.resize(size);
  rbsp.resize(unescape_prefix(payload, size, rbsp.data(), size));
}

void escape_append(const uint8_t* rbsp, size_t size, std::vector<uint8_t>& out) {
  int zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    // 0 0 1 becomes 0 0 3 1, so no start code appears inside the payload.
    if (zeros >= 2 && rbsp[i] <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = rbsp[i] == 0 ? zeros + 1 : 0;
    out.push_back(rbsp[i]);
  }
  if (zeros >= 2) out.push_back(3);
}

}  // namespace trellicast::native
