#pragma once
// Semantic versions (semver.org 2.0): parsing and precedence, pre-releases
// included, build metadata ignored.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace trellicast::updater {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string build;             // kept for display, ignored in ordering

  std::string to_string() const;
};

// Parses "1.2.3", "1.2.3-beta.2", "1.2.3+build.5"; a leading "v" is accepted.
Result<SemVer> parse_semver(std::string_view text);

// Precedence: numeric core, then a pre-release sorts before its release,
// identifiers compared numerically when both are numeric, else in ASCII order;
// numeric identifiers sort before alphanumeric ones; more identifiers win a tie.
std::strong_ordering compare(const SemVer& a, const SemVer& b);
inline bool operator<(const SemVer& a, const SemVer& b) {
  return compare(a, b) < 0;
}
inline bool operator>(const SemVer& a, const SemVer& b) {
  return compare(a, b) > 0;
}

}  // namespace trellicast::updater
