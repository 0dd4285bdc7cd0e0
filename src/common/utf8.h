#pragma once
// UTF-8 checks shared by everything that takes text from outside: strict
// validation (no overlongs, no surrogates, nothing above U+10FFFF), lossy
// decoding and cutting at a character boundary. Header-only, so the native
// capture layer uses the same rules.

#include <cstddef>
#include <string>
#include <string_view>

namespace trellicast::utf8 {
namespace detail {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Expected continuation count and the allowed range of the second byte for a
// lead byte; need < 0 when the byte can never start a sequence.
struct Lead {
  int need;
  unsigned char lo, hi;
};

inline Lead lead(unsigned char b) {
  if (b < 0x80) return {0, 0x80, 0xBF};
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
  if (b == 0xE0) return {2, 0xA0, 0xBF};  // overlong
  if (b == 0xED) return {2, 0x80, 0x9F};  // surrogates
  if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
  if (b == 0xF0) return {3, 0x90, 0xBF};  // overlong
  if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
  if (b == 0xF4) return {3, 0x80, 0x8F};  // above U+10FFFF
  return {-1, 0, 0};
}

// Bytes of the maximal prefix of a sequence at s[i] that could still become
// well-formed (at least 1), and whether it is complete.
inline std::size_t scan(std::string_view s, std::size_t i, bool& complete) {
  const Lead l = lead(static_cast<unsigned char>(s[i]));
  if (l.need < 0) {
    complete = false;
    return 1;
  }
  unsigned char lo = l.lo, hi = l.hi;
  std::size_t j = i + 1;
  int got = 0;
  while (got < l.need && j < s.size()) {
    const auto c = static_cast<unsigned char>(s[j]);
    if (c < lo || c > hi) break;
    lo = 0x80, hi = 0xBF;
    ++j, ++got;
  }
  complete = got == l.need;
  return j - i;
}

}  // namespace detail

inline std::size_t sequence_length(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  bool complete = false;
  const std::size_t n = detail::scan(s, i, complete);
  return complete ? n : 0;
}

inline bool valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

inline std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    bool complete = false;
    const std::size_t n = detail::scan(s, i, complete);
    if (complete) {
      out.append(s.substr(i, n));
    } else {
      out += detail::kReplacement;
    }
    i += n;
  }
  return out;
}

inline std::string_view truncate(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = sequence_length(s, i);
    if (n == 0) n = 1;
    if (i + n > max_bytes) break;
    i += n;
    end = i;
  }
  return s.substr(0, end);
}

}  // namespace trellicast::utf8
