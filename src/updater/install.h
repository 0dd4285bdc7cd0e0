#pragma once
// Installing a verified package: the installed bundle is the folder that holds
// the `trellicast` executable, its libraries and assets, with a `bundle-type`
// file naming how it was shipped ("tarball", or "deb" for a Debian package,
// which this updater never replaces). A package is a .tar.gz holding
// one such folder at its top. It is unpacked into a private staging folder
// beside the bundle (same file system) and exchanged with the bundle in one
// atomic rename, so the bundle path always holds a complete version.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace trellicast::updater {

inline constexpr std::string_view kExecutableName = "trellicast";
inline constexpr std::string_view kBundleTypeFile = "bundle-type";
inline constexpr std::string_view kTarballBundle = "tarball";
// Installed by the system's package manager, which also updates it.
inline constexpr std::string_view kDebBundle = "deb";

// Points where an installation may be made to fail, for tests.
enum class InstallStep { kUnpack, kExchange, kMoveOldAside, kMoveNewIn, kRemoveOld };
struct InstallHooks {
  std::function<Status(InstallStep)> before;  // an error aborts the installation there
  bool no_atomic_exchange = false;            // take the two-rename path
};

// The bundle type named by the folder's `bundle-type` file; empty when the
// folder is not an installed bundle (a build tree, say).
std::string bundle_type_of(const std::filesystem::path& bundle_dir);

// The folder of the running executable.
Result<std::filesystem::path> running_executable_dir();

// An archive member's name as a clean relative path ("./a//b" -> "a/b"); empty
// for the archive's root itself. Absolute names and ".." are refused.
Result<std::string> safe_member_path(std::string_view name);
// Whether a symbolic link at `member` (a clean relative path) pointing at
// `target` stays inside the member's top-level folder (the bundle to be),
// judged on the names alone.
bool link_target_inside(std::string_view member, std::string_view target);

// Unpacks a tar archive (any common compression) into the empty folder `dest`.
// Regular files, folders and links only; permissions without set-id bits and
// without group/other write.
Status unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& dest);

// A private folder beside the bundle for the download and the unpacked
// package; removed with everything in it when dropped. Creating one first
// removes the staging folders of earlier updates that were cut short (a crash,
// a kill, a power cut) and untouched for `stale_after`.
class StagingDir {
 public:
  static Result<StagingDir> create_beside(const std::filesystem::path& bundle_dir,
                                          std::chrono::seconds stale_after = std::chrono::hours(1));
  StagingDir(StagingDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  StagingDir& operator=(StagingDir&&) = delete;
  ~StagingDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit StagingDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// Unpacks the verified package found in the staging folder and swaps it in for
// the bundle. On any failure the bundle is left as it was.
Status install_package(const std::filesystem::path& package, const StagingDir& staging,
                       const std::filesystem::path& bundle_dir, const InstallHooks& hooks = {});

}  // namespace trellicast::updater
