/*
 * Parses version text into a SemVer, prints it back and orders two versions by precedence. Parsing
 * peels the text from the right: build metadata, then pre-release, then the three core numbers.
 * Ordering relies on what parsing enforces, above all that numeric identifiers have no leading
 * zeros.
 */
#include "updater/semver.h"

#include <charconv>

namespace trellicast::updater {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric core part: digits without a leading zero.
bool parse_number(std::string_view s, uint64_t& out) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  // from_chars reports values beyond 64 bits as an error, so an oversized number makes the version
  // invalid instead of wrapping.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool split_identifiers(std::string_view s, bool numeric_no_leading_zero, std::vector<std::string>& out) {
  while (true) {
    size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    // Catches empty text as well as "a..b" and "a.". On failure `out` may already hold the earlier
    // identifiers.
    if (id.empty()) return false;
    for (char c : id)
      if (!is_ident_char(c)) return false;
    if (numeric_no_leading_zero && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

// Numeric identifiers stay strings, so their length has no limit: "9" sorts before "10" because it
// is shorter, and equal lengths compare digit by digit.
std::strong_ordering compare_ident(const std::string& a, const std::string& b) {
  bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // No leading zeros, so a longer number is larger.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) s += "+" + build;
  return s;
}

Result<SemVer> parse_semver(std::string_view text) {
  auto bad = [&] { return Error("invalid version \"" + std::string(text) + "\""); };
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  SemVer v;
  // Build metadata goes first because it may itself contain "-": in "1.0.0+a-b" the dash starts no
  // pre-release.
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    std::vector<std::string> ids;
    if (!split_identifiers(s.substr(plus + 1), false, ids)) return bad();
    v.build = std::string(s.substr(plus + 1));
    s = s.substr(0, plus);
  }
  // Only the first dash separates; "1.0.0-x-y" has the single identifier "x-y".
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    if (!split_identifiers(s.substr(dash + 1), true, v.pre)) return bad();
    s = s.substr(0, dash);
  }
  size_t d1 = s.find('.');
  if (d1 == std::string_view::npos) return bad();
  size_t d2 = s.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return bad();
  if (!parse_number(s.substr(0, d1), v.major) || !parse_number(s.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(s.substr(d2 + 1), v.patch))
    return bad();
  return v;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    if (auto c = compare_ident(a.pre[i], b.pre[i]); c != 0) return c;
  // All shared identifiers are equal here, so 1.0.0-beta sorts before 1.0.0-beta.2.
  return a.pre.size() <=> b.pre.size();
}

}  // namespace trellicast::updater
