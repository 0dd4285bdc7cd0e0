#pragma once
// The update manifest the maker serves, read as pure functions so they can be
// fed arbitrary bytes.
//
//   { "version": "0.3.0", "notes": "...", "pub_date": "2025-05-01T12:00:00Z",
//     "platforms": { "linux-x86_64-tarball": { "url": "https://...", "signature": "..." } } }
//
// or, for a single platform, top-level "url" and "signature" instead of "platforms".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "updater/semver.h"

namespace trellicast::updater {

struct PlatformEntry {
  std::string url;
  std::string signature;  // minisign signature file text (or its base64)
};

struct Manifest {
  SemVer version;
  std::string version_text;  // as written in the manifest
  std::string notes;
  std::optional<std::string> pub_date;  // as written; validated
  std::map<std::string, PlatformEntry> platforms;
  std::optional<PlatformEntry> direct;  // top-level url + signature
};

// Parses a manifest document. Fails on anything that is not a JSON object with
// a valid version, a valid optional pub_date, well-formed platform entries, and
// either platforms or a top-level url + signature.
Result<Manifest> parse_manifest(std::string_view body);

// Validates an RFC 3339 date-time ("2025-05-01T12:00:00Z", "...T12:00:00.5+02:00")
// and answers it as seconds since the Unix epoch.
Result<int64_t> parse_rfc3339(std::string_view text);

// Fills "{{target}}" and "{{arch}}" in the endpoint template.
std::string expand_endpoint(std::string_view tmpl, std::string_view target, std::string_view arch);

// The entry for this platform: "<target>-<arch>-<bundle_type>" when the bundle
// type is known and present, else "<target>-<arch>"; without platforms, the
// top-level url + signature.
Result<PlatformEntry> select_platform(const Manifest& m, std::string_view target, std::string_view arch,
                                      std::string_view bundle_type);

}  // namespace trellicast::updater
