/*
 * Installs a downloaded package by unpacking it into a staging folder beside the current bundle,
 * checking the result and swapping the two folders by rename. StagingDir::create_beside comes
 * first and clears old leftovers; its object must live until install_package returns, since its
 * destructor deletes the folder. unpack_archive vets each member by name and type, then
 * find_new_bundle checks the unpacked tree on disk. Until the swap begins, a failure leaves the
 * installed bundle as it was. After the swap, trouble with removing the old version is only
 * logged.
 */
#include "updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <vector>

#include "common/log.h"

namespace trellicast::updater {
namespace fs = std::filesystem;
namespace {

// The caller passes errno in as an argument, so it is read before the string work here can change
// it.
Error os_error(const std::string& verb, const fs::path& p, int err) {
  return Error::from_errno(err).context(verb + " \"" + p.string() + "\"");
}

Error fs_error(const std::string& verb, const fs::path& p, const std::error_code& ec) {
  return os_error(verb, p, ec.value());
}

// Freeing a read handle also closes it, so the early returns in unpack_archive need no cleanup of
// their own.
struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// libarchive can have no message to give, hence the null check. The text belongs to the handle, so
// it is copied into the Error while the handle is still alive.
Error archive_error(archive* a, const std::string& what) {
  const char* msg = archive_error_string(a);
  return Error(msg != nullptr ? msg : "unknown archive error").context(what);
}

struct UniqueDirFd {
  explicit UniqueDirFd(int f) : fd(f) {}
  ~UniqueDirFd() {
    if (fd >= 0) ::close(fd);
  }
  UniqueDirFd(const UniqueDirFd&) = delete;
  UniqueDirFd& operator=(const UniqueDirFd&) = delete;
  int fd;
};

// An unset hook counts as success. A hook that returns an error makes the step it precedes fail,
// without that step being run.
Status run_hook(const InstallHooks& hooks, InstallStep step) {
  if (hooks.before) return hooks.before(step);
  return {};
}

// Empty and "." parts are dropped, but ".." is kept for the callers to judge: "./a//../b" gives a,
// .., b. The views point into `p`, whose text must outlive them.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view c = p.substr(0, slash);
    if (!c.empty() && c != ".") out.push_back(c);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

// Compares whole components, not characters: "/opt/app2" against "/opt/app" gives "../app2" and is
// refused, where a plain prefix test would accept it. An empty result means the two paths cannot
// be related, and counts as outside.
bool is_within(const fs::path& p, const fs::path& root) {
  auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// Every link, resolved by the file system, must land inside the new bundle:
// the name check alone misses links through links.
Status check_links_resolve_inside(const fs::path& root) {
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return fs_error("resolving", root, ec);
  // The iterator lists links to folders but does not enter them, so a link cycle cannot trap the
  // walk.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    // weakly_canonical leaves a dangling last link unresolved, so follow it by hand.
    fs::path target = fs::read_symlink(it->path(), ec);
    if (ec) return fs_error("reading", it->path(), ec);
    // A relative target counts from the folder of the link. An absolute one replaces the left side
    // of the `/`, so it is judged by where it really points.
    fs::path resolved = fs::weakly_canonical(it->path().parent_path() / target, ec);
    if (ec) return fs_error("resolving", it->path(), ec);
    if (resolved != real_root && !is_within(resolved, real_root))
      return Error("the package holds a link that points outside it: " +
                   it->path().lexically_relative(root).string());
  }
  if (ec) return fs_error("reading", root, ec);
  return {};
}

// The unpacked package must hold one folder that looks like a bundle.
Result<fs::path> find_new_bundle(const fs::path& unpacked) {
  std::error_code ec;
  std::vector<fs::path> top;
  for (auto& e : fs::directory_iterator(unpacked, ec)) top.push_back(e.path());
  if (ec) return fs_error("reading", unpacked, ec);
  // The link test is needed because is_directory follows links, and a link to a folder would pass
  // as one.
  if (top.size() != 1 || fs::is_symlink(top[0]) || !fs::is_directory(top[0]))
    return Error("the package does not hold exactly one application folder");
  fs::path dir = top[0];
  fs::path exe = dir / kExecutableName;
  if (!fs::is_regular_file(exe, ec) || ::access(exe.c_str(), X_OK) != 0)
    return Error("the package has no executable `" + std::string(kExecutableName) + "`");
  // An absent or empty type file reads as an empty string, so it ends in this error too.
  if (bundle_type_of(dir) != kTarballBundle)
    return Error("the package is not a `" + std::string(kTarballBundle) + "` bundle (no `" +
                 std::string(kBundleTypeFile) + "` file)");
  if (auto st = check_links_resolve_inside(dir); !st) return st.take_error();
  return dir;
}

}  // namespace

// Reads the first word only, so a trailing newline or surrounding blanks do not matter.
std::string bundle_type_of(const fs::path& bundle_dir) {
  std::ifstream in(bundle_dir / kBundleTypeFile);
  std::string type;
  if (!(in >> type)) return {};
  return type;
}

// The kernel's link names the real file, however the program was started. It follows the file when
// its folder is renamed, so the folder has to be taken before a swap, not after.
Result<fs::path> running_executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs_error("reading", "/proc/self/exe", ec);
  return exe.parent_path();
}

// Rebuilds the name from its components: "./app//bin/x" becomes "app/bin/x". Any ".." is refused,
// even in "app/a/../b", which would stay inside. A name such as "./" gives an empty string, which
// the caller must handle.
Result<std::string> safe_member_path(std::string_view name) {
  if (name.starts_with("/")) return Error("the package holds an absolute path: " + std::string(name));
  std::string out;
  for (auto c : components(name)) {
    if (c == "..") return Error("the package holds a path that leaves its folder: " + std::string(name));
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

// Works on the text alone, before the link exists. For member "app/lib/x" the depth starts at 1,
// so "../bin/y" goes 0, 1, 2 and passes, while "../../y" reaches -1 and fails. The depth is tested
// after each part, so a target cannot leave the bundle and come back in. A link at the top level
// has no bundle folder around it and is refused.
bool link_target_inside(std::string_view member, std::string_view target) {
  if (target.empty() || target.starts_with("/")) return false;
  auto parts = components(member);
  if (parts.size() < 2) return false;
  // Depth below the top-level folder, which becomes the bundle.
  long depth = static_cast<long>(parts.size()) - 2;
  for (auto c : components(target)) {
    depth += c == ".." ? -1 : 1;
    if (depth < 0) return false;
  }
  return true;
}

Status unpack_archive(const fs::path& archive_path, const fs::path& dest) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return Error("libarchive: out of memory");
  archive_read_support_filter_all(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_format_gnutar(in.get());
  // dest is canonical and freshly made, so absolute member paths built on it are ours.
  archive_write_disk_set_options(
      out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                     ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    return archive_error(in.get(), "opening the package");
  archive_entry* entry = nullptr;
  bool any = false;
  while (true) {
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // Warnings from libarchive count as failures too, here and on the write side: a member that is
    // only partly right must not be installed.
    if (rc != ARCHIVE_OK) return archive_error(in.get(), "reading the package");
    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr) return Error("the package holds a member without a name");
    auto rel = safe_member_path(raw_name);
    if (!rel) return rel.take_error();
    if (rel->empty()) continue;  // "./" itself
    auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink != nullptr) {
      // A tar hard link names its target from the archive's root, not from the member's own
      // folder. It therefore gets the same check as a member name and is then moved under `dest`.
      auto target = safe_member_path(hardlink);
      if (!target) return target.take_error();
      if (target->empty()) return Error("the package holds a bad hard link: " + *rel);
      archive_entry_set_hardlink(entry, (dest / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_target_inside(*rel, target))
        return Error("the package holds a link that points outside it: " + *rel);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return Error("the package holds a special file: " + *rel);
    }
    archive_entry_set_pathname(entry, (dest / *rel).c_str());
    // Drops the setuid, setgid and sticky bits and write access for group and others: 04775
    // becomes 0755, and 0666 becomes 0644.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    // ARCHIVE_EXTRACT_OWNER is not among the options, so these ids are not applied and the files
    // belong to the user running the update.
    archive_entry_set_uid(entry, 0);
    archive_entry_set_gid(entry, 0);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return archive_error(out.get(), "unpacking " + *rel);
    // A hard link shares the data of its target, so no content is copied for it.
    if (archive_entry_size(entry) > 0 && hardlink == nullptr) {
      const void* buf;
      size_t size;
      la_int64_t offset;
      while ((rc = archive_read_data_block(in.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
          return archive_error(out.get(), "unpacking " + *rel);
      }
      // The loop also ends on a read error, and only ARCHIVE_EOF means that the member was
      // complete.
      if (rc != ARCHIVE_EOF) return archive_error(in.get(), "reading " + *rel + " from the package");
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return archive_error(out.get(), "unpacking " + *rel);
    any = true;
  }
  // Closing can still fail, since libarchive leaves some folder permissions and times until then.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return archive_error(out.get(), "unpacking the package");
  if (!any) return Error("the package is empty");
  return {};
}

namespace {

// Staging folders a crashed or killed update left behind: our own name
// pattern, a real folder (never a link), untouched for an hour (an update in
// progress in another instance keeps writing into its own).
void remove_stale_staging(const fs::path& bundle, std::chrono::seconds min_age) {
  const std::string prefix = "." + bundle.filename().string() + "-update-";
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(bundle.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The 6 is the length of the suffix mkdtemp fills in. For a bundle called "app" the prefix
    // ".app-update-" has 12 characters, so only names of 18 qualify.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    // Kept apart from `ec`, which ends the loop: one entry that cannot be examined or removed must
    // not stop the scan.
    std::error_code st_ec;
    if (!it->is_directory(st_ec) || it->is_symlink(st_ec)) continue;
    const auto modified = fs::last_write_time(it->path(), st_ec);
    // A time in the future gives a negative age, so such a folder is kept.
    if (st_ec || now - modified < min_age) continue;
    fs::remove_all(it->path(), st_ec);
    auto logger = log::get("trellicast_lib::updater");
    if (st_ec) {
      logger->warn("[Trellicast] {}", fs_error("removing a stale staging folder", it->path(), st_ec).render());
    } else {
      logger->info("[Trellicast] removed a stale staging folder {}", it->path().string());
    }
  }
}

}  // namespace

Result<StagingDir> StagingDir::create_beside(const fs::path& bundle_dir, std::chrono::seconds stale_after) {
  std::error_code ec;
  // Resolved first, so that a bundle reached through a link is staged beside the real folder and
  // not beside the link.
  fs::path bundle = fs::canonical(bundle_dir, ec);
  if (ec) return fs_error("resolving", bundle_dir, ec);
  remove_stale_staging(bundle, stale_after);
  std::string tmpl = (bundle.parent_path() / ("." + bundle.filename().string() + "-update-XXXXXX")).string();
  // mkdtemp creates the folder with access for its owner only and writes the chosen suffix into
  // `tmpl` itself, which then holds the final path.
  if (::mkdtemp(tmpl.data()) == nullptr) return os_error("creating a staging folder beside", bundle, errno);
  return StagingDir(fs::path(tmpl));
}

StagingDir::~StagingDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Uses the error_code form because a destructor must not throw; a folder that cannot be removed
  // is only logged.
  fs::remove_all(path_, ec);
  if (ec)
    log::get("trellicast_lib::updater")->warn("[Trellicast] {}", fs_error("removing", path_, ec).render());
}

// The renames need `staging` and the bundle on one file system, which is why the staging folder is
// made in the bundle's parent.
Status install_package(const fs::path& package, const StagingDir& staging, const fs::path& bundle_dir,
                       const InstallHooks& hooks) {
  std::error_code ec;
  fs::path bundle = fs::canonical(bundle_dir, ec);
  if (ec) return fs_error("resolving", bundle_dir, ec);
  fs::path unpacked = fs::canonical(staging.path(), ec) / "unpacked";
  if (ec) return fs_error("resolving", staging.path(), ec);
  if (!fs::create_directory(unpacked, ec)) return fs_error("creating", unpacked, ec);

  if (auto st = run_hook(hooks, InstallStep::kUnpack); !st) return st;
  if (auto st = unpack_archive(package, unpacked); !st)
    return st.take_error().context("unpacking the update");
  auto fresh = find_new_bundle(unpacked);
  if (!fresh) return fresh.take_error().context("unpacking the update");

  // The new files reach the disk before they replace the old ones, so a power
  // cut right after the swap cannot leave a bundle of empty files.
  if (UniqueDirFd d(::open(fresh->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      d.fd < 0 || ::syncfs(d.fd) != 0)
    return os_error("flushing", *fresh, errno).context("unpacking the update");

  bool exchanged = false;
  if (!hooks.no_atomic_exchange) {
    if (auto st = run_hook(hooks, InstallStep::kExchange); !st) return st;
    // Swaps the two names in one step, so at no moment is the bundle path missing or half new.
    if (::renameat2(AT_FDCWD, fresh->c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) {
      // These three codes are taken to mean that the exchange is not supported here, and lead to
      // the two renames below. Another error, such as EACCES, ends the install with the old
      // version still in place.
      exchanged = true;
    } else if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return os_error("exchanging", bundle, errno).context("swapping in the update");
    }
  }
  fs::path old = *fresh;  // after an exchange the old version sits where the new one was
  if (!exchanged) {
    // File systems without an atomic exchange: move the old version aside,
    // move the new one in, and put the old one back if that fails.
    old = staging.path() / "previous";
    if (auto st = run_hook(hooks, InstallStep::kMoveOldAside); !st) return st;
    if (::rename(bundle.c_str(), old.c_str()) != 0)
      return os_error("moving aside", bundle, errno).context("swapping in the update");
    // The bundle path is vacant from here on. A failing hook is therefore held in `moved` instead
    // of being returned at once, so that it goes through the same way back as a failed rename.
    Status moved = run_hook(hooks, InstallStep::kMoveNewIn);
    if (moved && ::rename(fresh->c_str(), bundle.c_str()) != 0)
      moved = os_error("moving in", bundle, errno).context("swapping in the update");
    if (!moved) {
      if (::rename(old.c_str(), bundle.c_str()) != 0)
        return Error(moved.error().render(), os_error("restoring", bundle, errno));
      return moved;
    }
  }
  // The new version is in place; what is left of the old one goes with the staging folder.
  if (auto st = run_hook(hooks, InstallStep::kRemoveOld); !st)
    log::get("trellicast_lib::updater")->warn("[Trellicast] {}", st.error().render());
  // The update has already succeeded, so a failure here does not change the result.
  fs::remove_all(old, ec);
  if (ec)
    log::get("trellicast_lib::updater")
        ->warn("[Trellicast] {}", fs_error("removing the previous version", old, ec).render());
  return {};
}

}  // namespace trellicast::updater
