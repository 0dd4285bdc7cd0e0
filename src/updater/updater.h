#pragma once
// The updater: asks the maker's update endpoint for a newer release, downloads
// its package, checks the minisign signature against the configured key and
// swaps the new bundle in. Commands for the page:
//
//   "updater:check"   -> null (no newer release) or
//                        {"available": true, "version", "currentVersion", "notes", "date"}
//   "updater:install" -> null once the release found by the last check is
//                        installed; {"relaunch": true} also relaunches afterwards
//
// The page relaunches with "process:restart" after "updater:install".

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/dispatcher.h"
#include "common/error.h"
#include "updater/fetch.h"
#include "updater/install.h"
#include "updater/manifest.h"
#include "updater/minisign.h"

namespace trellicast {

#if defined(__x86_64__)
inline constexpr const char* kUpdaterArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr const char* kUpdaterArch = "aarch64";
#else
inline constexpr const char* kUpdaterArch = "unknown";
#endif

struct UpdaterConfig {
  std::string endpoint;    // URL template with {{target}} and {{arch}}; empty: no updates
  std::string public_key;  // base64 of the two-line minisign public-key text
  std::string current_version;
  std::string target = "linux";
  std::string arch = kUpdaterArch;
  std::filesystem::path bundle_dir;  // empty: the folder of the running executable
  bool allow_http = false;           // tests against a local server only
  updater::InstallHooks hooks;       // tests only
  // The package download's deadline (updater/fetch.h); tests shorten it.
  std::chrono::milliseconds download_deadline_floor = updater::kDownloadDeadlineFloor;
  uint64_t download_bytes_per_second = updater::kSlowestHonestBytesPerSecond;
};

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::string notes;
  std::optional<std::string> date;
  updater::PlatformEntry package;
};

class Updater {
 public:
  explicit Updater(UpdaterConfig cfg);

  // A newer release, nothing, or why the check failed.
  Result<std::optional<UpdateInfo>> check() const;
  // Downloads, verifies and installs; the bundle is untouched unless all of it succeeds.
  Status download_and_install(const UpdateInfo& update) const;

  // The bundle folder and the path of its executable (what a relaunch must run:
  // after an install the running image is the removed old one).
  Result<std::filesystem::path> bundle_dir() const;
  Result<std::filesystem::path> executable() const;

 private:
  // The signed comment names this app, `version`, this platform, and `version`
  // is newer than the running one.
  Status check_signed_release(const updater::Signature& sig, const std::string& version) const;

  UpdaterConfig cfg_;
};

// Registers "updater:check" and "updater:install". `relaunch` runs the new
// version; it is called from the command's worker thread.
void register_updater_commands(Dispatcher& d, UpdaterConfig cfg, std::function<void()> relaunch);

// The shell's form: the compiled-in endpoint template, public key and running
// version. Fails when a configured key or version is malformed. An endpoint on
// 127.0.0.1 or localhost may use http (development); any other must be https.
Status register_updater_commands(Dispatcher& d, const std::string& endpoint, const std::string& public_key,
                                 const std::string& current_version);

}  // namespace trellicast
