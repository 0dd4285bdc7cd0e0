/*
 * Takes an update from the endpoint's manifest to a replaced bundle and exposes that as two
 * commands. check() fetches the manifest, compares versions, picks the package for this platform
 * and accepts it once the signed comment agrees; the UpdateInfo it answers carries the package URL
 * and signature that download_and_install() needs. The install streams the package into a staging
 * folder while verifying it, and repeats the release check before anything is unpacked. The
 * commands share one CommandState: a check stores its offer there, and an install needs a stored
 * offer to start.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "common/log.h"
#include "common/unique_fd.h"
#include "updater/fetch.h"
#include "updater/minisign.h"
#include "updater/release_comment.h"
#include "updater/semver.h"

namespace trellicast {
namespace fs = std::filesystem;
using namespace updater;

namespace {

// 1 MiB. The manifest is held in memory whole, while the package goes to disk chunk by chunk.
constexpr uint64_t kMaxManifestBytes = 1 << 20;

std::shared_ptr<spdlog::logger> logger() {
  return log::get("trellicast_lib::updater");
}

// "http://127.0.0.1:<port>/..." or "http://localhost:<port>/...".
bool is_loopback_http(std::string_view url) {
  for (std::string_view prefix : {"http://127.0.0.1:", "http://localhost:"}) {
    if (!url.starts_with(prefix)) continue;
    std::string_view rest = url.substr(prefix.size());
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // A port and a path are both required. After the prefix, "8080/x" passes, while "/x" (no
    // port), "8080" (no path) and "80@host/" fail; in the last one the text before the @ is user
    // info and the real host comes after it.
    return digits > 0 && digits < rest.size() && rest[digits] == '/';
  }
  return false;
}

bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    // A signal before any byte was written is no failure. A short write is none either: the loop
    // goes on with the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Updater::Updater(UpdaterConfig cfg) : cfg_(std::move(cfg)) {
  // Resolved now: once an update is swapped in, /proc/self/exe names the removed old copy.
  if (cfg_.bundle_dir.empty())
    if (auto dir = running_executable_dir(); dir) cfg_.bundle_dir = *dir;
}

Result<fs::path> Updater::bundle_dir() const {
  // The constructor can't report a failed lookup, so it leaves the folder empty and the failure
  // surfaces here.
  if (cfg_.bundle_dir.empty()) return Error("the folder of the running executable is unknown");
  return cfg_.bundle_dir;
}

Result<fs::path> Updater::executable() const {
  auto dir = bundle_dir();
  if (!dir) return dir.take_error();
  return *dir / kExecutableName;
}

// Compares text and versions but does no cryptography, so callers verify the signature before they
// rely on its answer.
Status Updater::check_signed_release(const updater::Signature& sig, const std::string& version) const {
  auto current = parse_semver(cfg_.current_version);
  if (!current) return current.take_error().context("the running version");
  auto offered = parse_semver(version);
  if (!offered) return offered.take_error().context("the offered version");
  if (auto st = check_release_comment(sig.trusted_comment, *offered, cfg_.target, cfg_.arch); !st) return st;
  // Strictly newer: with 1.2.0 running, a signed 1.2.0 is refused, and so is 1.2.0-beta.1, which
  // sorts before its release.
  if (!(*offered > *current))
    return Error("the signed release " + version + " is not newer than the running " + cfg_.current_version);
  return {};
}

Result<std::optional<UpdateInfo>> Updater::check() const {
  std::string bundle_type;
  // An unknown folder doesn't stop the check: the type stays empty and is passed on to
  // select_platform() like that.
  if (auto dir = bundle_dir(); dir) bundle_type = bundle_type_of(*dir);
  if (bundle_type == kDebBundle) {
    logger()->info("[Trellicast] installed from a Debian package: updates come from the package manager");
    return std::optional<UpdateInfo>();
  }
  if (cfg_.endpoint.empty()) return std::optional<UpdateInfo>();  // a build without updates
  auto current = parse_semver(cfg_.current_version);
  if (!current) return current.take_error().context("the running version");
  auto key = parse_public_key(cfg_.public_key);
  if (!key) return key.take_error();

  std::string url = expand_endpoint(cfg_.endpoint, cfg_.target, cfg_.arch);
  FetchOptions opts;
  opts.allow_http = cfg_.allow_http;
  opts.max_bytes = kMaxManifestBytes;
  opts.user_agent = "Trellicast/" + cfg_.current_version;
  auto resp = http_get(url, opts);
  if (!resp) return resp.take_error();
  // Must come before the 2xx test, which 204 would pass, sending an empty body to the manifest
  // parser.
  if (resp->status == 204) return std::optional<UpdateInfo>();
  if (resp->status < 200 || resp->status > 299)
    return Error("the update endpoint " + url + " answered HTTP status " + std::to_string(resp->status));

  auto manifest = parse_manifest(resp->body);
  if (!manifest) return manifest.take_error();
  // An equal or older version is a normal "nothing new", not an error. The platform entry and
  // signature of such a manifest are not looked at.
  if (!(manifest->version > *current)) return std::optional<UpdateInfo>();

  auto entry = select_platform(*manifest, cfg_.target, cfg_.arch, bundle_type);
  if (!entry) return entry.take_error();
  // This URL comes from the manifest, not from the configuration, so it has to meet the http rule
  // by itself before the page is offered the update.
  if (auto st = check_url_scheme(entry->url, cfg_.allow_http); !st)
    return st.take_error().context("bad update manifest");
  auto sig = parse_signature(entry->signature);
  if (!sig) return sig.take_error().context("bad update manifest");
  // Only the signed comment says which release the package is; the manifest
  // could relabel an older or foreign one.
  Status signed_release = verify_trusted_comment(*key, *sig);
  // The comment's text counts only once its signature has passed. Both failures end in the same
  // status, so they share one log line and one error below.
  if (signed_release)
    signed_release = check_signed_release(*sig, manifest->version_text);
  if (!signed_release) {
    Error err = signed_release.take_error().context("refusing the update to " + manifest->version_text);
    logger()->warn("[Trellicast] {}", err.render());
    return err;
  }

  UpdateInfo info;
  info.version = manifest->version_text;
  info.current_version = cfg_.current_version;
  info.notes = manifest->notes;
  info.date = manifest->pub_date;
  info.package = std::move(*entry);
  return std::optional<UpdateInfo>(std::move(info));
}

Status Updater::download_and_install(const UpdateInfo& update) const {
  auto dir = bundle_dir();
  if (!dir) return dir.take_error();
  const std::string type = bundle_type_of(*dir);
  if (type == kDebBundle)
    return Error("this copy was installed from a Debian package; updates come from the package manager");
  if (type != kTarballBundle)
    return Error("this copy is not an installed bundle (no `" + std::string(kBundleTypeFile) +
                 "` file in \"" + dir->string() + "\"); install the new version by hand");
  auto key = parse_public_key(cfg_.public_key);
  if (!key) return key.take_error();
  auto sig = parse_signature(update.package.signature);
  if (!sig) return sig.take_error();
  const Signature signed_sig = *sig;  // the verifier takes its own
  auto verifier = Verifier::create(*key, std::move(*sig));
  if (!verifier) return verifier.take_error().context("verifying the update");

  auto staging = StagingDir::create_beside(*dir);
  if (!staging) return staging.take_error();
  fs::path package = staging->path() / "package.tar.gz";
  // O_EXCL makes this fail rather than reuse a file or follow a link already at that name; 0600
  // keeps the package to this user.
  UniqueFd fd(::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return Error::from_errno(errno).context("creating \"" + package.string() + "\"");

  logger()->info("[Trellicast] downloading update {} from {}", update.version, update.package.url);
  FetchOptions opts;
  opts.allow_http = cfg_.allow_http;
  opts.user_agent = "Trellicast/" + cfg_.current_version;
  opts.deadline_floor = cfg_.download_deadline_floor;
  opts.deadline_bytes_per_second = cfg_.download_bytes_per_second;
  int write_errno = 0;
  Status verifying;
  // Each chunk is written first and then given to the verifier, so the signature is checked over
  // the same bytes that went to the file. On failure the cause is kept in write_errno or
  // verifying, outside the callback, and false is returned.
  auto resp = http_get(update.package.url, opts, [&](const uint8_t* data, size_t size) {
    if (!write_all(fd.get(), data, size)) {
      write_errno = errno;
      return false;
    }
    verifying = verifier->update(data, size);
    return verifying.ok();
  });
  // The callback's own failures are tested before resp, otherwise a full disk or a failed
  // verification would be reported as a download error.
  if (write_errno != 0) return Error::from_errno(write_errno).context("writing \"" + package.string() + "\"");
  if (!verifying) return verifying.take_error().context("verifying the update");
  if (!resp) return resp.take_error().context("downloading the update");
  // Tested before the verifier finishes, so that an error page is reported by its HTTP status and
  // not as a bad signature.
  if (resp->status < 200 || resp->status > 299)
    return Error("the server answered HTTP status " + std::to_string(resp->status))
        .context("downloading the update from " + update.package.url);
  // Closed by hand because close can report a write error that write did not, and the destructor
  // has no way to return it. release() gives up ownership first, so the descriptor isn't closed
  // twice.
  if (::close(fd.release()) != 0)
    return Error::from_errno(errno).context("writing \"" + package.string() + "\"");

  // Nothing of the package is unpacked before this passes.
  if (auto st = verifier->finish(); !st) return st.take_error().context("verifying the update");
  // Repeated from check() because `update` is the caller's: its version must match the comment of
  // the signature used for this download.
  if (auto st = check_signed_release(signed_sig, update.version); !st) {
    Error err = st.take_error().context("refusing the update to " + update.version);
    logger()->warn("[Trellicast] {}", err.render());
    return err;
  }

  if (auto st = install_package(package, *staging, *dir, cfg_.hooks); !st)
    return st.take_error().context("installing the update");
  logger()->info("[Trellicast] update {} installed in {}", update.version, dir->string());
  return {};
}

namespace {

// Both handlers hold it by shared_ptr, so it lives as long as they do. `mu` guards `pending` and
// `installing`; `updater` and `relaunch` are set before the handlers are registered and are only
// read after that.
struct CommandState {
  explicit CommandState(UpdaterConfig cfg) : updater(std::move(cfg)) {}
  Updater updater;
  std::function<void()> relaunch;
  std::mutex mu;
  std::optional<UpdateInfo> pending;  // what the last check found
  bool installing = false;
};

nlohmann::json to_json(const UpdateInfo& u) {
  return {{"available", true},
          {"version", u.version},
          {"currentVersion", u.current_version},
          {"notes", u.notes},
          {"date", u.date ? nlohmann::json(*u.date) : nlohmann::json(nullptr)}};
}

}  // namespace

void register_updater_commands(Dispatcher& d, UpdaterConfig cfg, std::function<void()> relaunch) {
  auto state = std::make_shared<CommandState>(std::move(cfg));
  state->relaunch = std::move(relaunch);

  d.add_async("updater:check", [state](const nlohmann::json&) -> CommandResult {
    // Runs without the lock, so a slow endpoint doesn't block an install command. A failed check
    // returns before `pending` is touched and leaves the earlier offer in place.
    auto found = state->updater.check();
    if (!found) return found.take_error();
    std::lock_guard lock(state->mu);
    // A check that finds nothing clears the earlier offer. During an install `pending` is left
    // alone, though the page still gets this check's answer.
    if (!state->installing) state->pending = *found;
    if (!*found) return nlohmann::json(nullptr);
    return to_json(**found);
  });

  d.add_async("updater:install", [state](const nlohmann::json& args) -> CommandResult {
    bool relaunch_after = false;
    if (args.is_object())
      if (auto it = args.find("relaunch"); it != args.end()) {
        // Refused before any state changes. A missing "relaunch", or arguments that are no object,
        // count as false.
        if (!it->is_boolean()) return arg_error("updater:install", "relaunch", "expected a boolean");
        relaunch_after = it->get<bool>();
      }
    UpdateInfo update;
    {
      std::lock_guard lock(state->mu);
      if (state->installing) return Error("an update is already being installed");
      if (!state->pending) return Error("there is no update to install; check for updates first");
      update = *state->pending;
      // Set under the same lock that tested it, so of two simultaneous install commands one
      // proceeds and the other gets the error. The lock is then dropped for the download, which
      // works on the copy in `update`.
      state->installing = true;
    }
    Status st = state->updater.download_and_install(update);
    {
      std::lock_guard lock(state->mu);
      state->installing = false;
      // After a failure the offer stays, so the page can try again without a new check.
      if (st) state->pending.reset();
    }
    if (!st) return st.take_error();
    // Called with the lock released and the state already settled, as the callback may end this
    // process.
    if (relaunch_after && state->relaunch) state->relaunch();
    return nlohmann::json(nullptr);
  });
}

Status register_updater_commands(Dispatcher& d, const std::string& endpoint, const std::string& public_key,
                                 const std::string& current_version) {
  UpdaterConfig cfg;
  cfg.endpoint = endpoint;
  cfg.public_key = public_key;
  cfg.current_version = current_version;
  // Without an endpoint the key and version are not examined; the commands are still registered,
  // and "updater:check" answers null unless a check of its own fails first. With one, a malformed
  // key or version fails here instead of at the first check.
  if (!endpoint.empty()) {
    if (auto key = parse_public_key(public_key); !key) return key.take_error().context("updater");
    if (auto v = parse_semver(current_version); !v)
      return v.take_error().context("updater: the running version");
  }
  // A development endpoint on this machine may be plain http; nothing else may.
  cfg.allow_http = is_loopback_http(endpoint);
  // With no relaunch callback, {"relaunch": true} is accepted but only installs.
  register_updater_commands(d, std::move(cfg), nullptr);
  return {};
}

}  // namespace trellicast
