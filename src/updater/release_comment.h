#pragma once
// The trusted comment a release is signed with: "trellicast <version> <target>-<arch>"
// (scripts/release writes it). The manifest is not signed, so only this comment
// can say which release a signed package really is.

#include <string>
#include <string_view>

#include "common/error.h"
#include "updater/semver.h"

namespace trellicast::updater {

inline constexpr std::string_view kReleaseApp = "trellicast";

std::string release_comment(std::string_view version, std::string_view target, std::string_view arch);

// Passes only when the comment names this app, exactly `version` (by
// precedence; build metadata aside) and this target and architecture.
Status check_release_comment(std::string_view comment, const SemVer& version, std::string_view target,
                             std::string_view arch);

}  // namespace trellicast::updater
