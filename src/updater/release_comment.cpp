/*
 * Writes the one-line release comment and checks a signed one against the expected version and
 * platform. The check reads only the text, so the caller must have verified the comment's
 * signature for the answer to mean anything.
 */
#include "updater/release_comment.h"

#include <vector>

namespace trellicast::updater {
namespace {

// A run of spaces or tabs counts as one separator, and blanks at either end add no field.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t start = s.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    s.remove_prefix(start);
    size_t end = s.find_first_of(" \t");
    out.push_back(s.substr(0, end));
    if (end == std::string_view::npos) break;
    s.remove_prefix(end);
  }
  return out;
}

}  // namespace

std::string release_comment(std::string_view version, std::string_view target, std::string_view arch) {
  return std::string(kReleaseApp) + " " + std::string(version) + " " + std::string(target) + "-" +
         std::string(arch);
}

Status check_release_comment(std::string_view comment, const SemVer& version, std::string_view target,
                             std::string_view arch) {
  auto mismatch = [&](const std::string& why) {
    return Error("the signed release comment \"" + std::string(comment) + "\" " + why);
  };
  auto f = fields(comment);
  if (f.size() != 3 || f[0] != kReleaseApp)
    return mismatch("is not of the form \"" + release_comment("<version>", "<target>", "<arch>") + "\"");
  // Compared as parsed versions, not as text, so "v1.2.0" and "1.2.0+build.5" both match an
  // offered 1.2.0.
  auto signed_version = parse_semver(f[1]);
  if (!signed_version || compare(*signed_version, version) != 0)
    return mismatch("does not name the offered version " + version.to_string());
  // The platform must match as a whole, for example "linux-x86_64".
  std::string platform = std::string(target) + "-" + std::string(arch);
  if (f[2] != platform) return mismatch("is not for this platform " + platform);
  return {};
}

}  // namespace trellicast::updater
