#include "commands/kv_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "commands/kv_temp_files.h"
#include "common/log.h"
#include "common/unique_fd.h"
#include "common/utf8.h"

namespace trellicast {
namespace {

constexpr const char* kUtf8Error = "stream did not contain valid UTF-8";

Error sys_error(std::string context, int errnum) { return Error(std::move(context), Error::from_errno(errnum)); }

// The values are auth tokens: only the user may list or read them.
constexpr mode_t kDirMode = 0700;

// mkdir -p with owner-only folders; an existing folder is fine.
int make_dirs(const std::string& path) {
  // Creates each prefix that ends before a slash, then the whole path: /a/b gives /a and then
  // /a/b. Starting at 1 skips the leading slash, which would give an empty name.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), kDirMode) == 0) continue;
    int err = errno;
    if (err != EEXIST) return err;
    struct stat st;
    // Something exists under this name. stat follows links, so a link to a folder is accepted;
    // anything else is EEXIST for the last part and ENOTDIR for one on the way.
    if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return pos == path.size() ? EEXIST : ENOTDIR;
  }
  return 0;
}

// Folders an earlier version made open to others are closed again; links and
// folders of other owners are left alone.
void tighten(const std::string& dir) {
  // Check and change go through one descriptor, so both act on the same folder even if the name is
  // moved meanwhile.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return;
  // Mode 0755 has group and other bits set and becomes 0700; 0700 is left as it is. A failed
  // change is ignored.
  if ((st.st_mode & 077) != 0) ::fchmod(fd.get(), st.st_mode & 0700);
}

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Flushes `fd` through to the device; 0 or an errno.
int sync_fd(KvStore::SyncFn sync, int fd) {
  while (sync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The folder holds the rename: flushed, a power cut cannot bring back the old value.
Status sync_folder(KvStore::SyncFn sync, const std::string& dir) {
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return sys_error("open " + quote_path(dir), errno);
  if (int err = sync_fd(sync, dir_fd.get()); err != 0) return sys_error("fsync " + quote_path(dir), err);
  return {};
}

}  // namespace

Result<std::string> xdg_app_data_dir(std::string_view identifier) {
  std::string base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // A relative XDG_DATA_HOME is treated like an unset one, and HOME is tried next.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.local/share";
  } else {
    return Error("no data folder: neither XDG_DATA_HOME nor HOME is an absolute path");
  }
  // The identifier must be a single folder name, or the result could lie outside base.
  if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." ||
      identifier == "..") {
    return Error("invalid application identifier \"" + std::string(identifier) + "\"");
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/" + std::string(identifier);
}

std::string kv_file_stem(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  // One underscore stands for each replaced character, not each byte: a:b becomes a_b, and so does
  // a/b. No slash survives, and path() appends .txt, so even a key of two dots names a file inside
  // the folder.
  for (size_t i = 0; i < key.size();) {
    char c = key[i];
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.';
    out += keep ? c : '_';
    size_t n = utf8::sequence_length(key, i);
    i += n == 0 ? 1 : n;  // a stray byte counts as one character
  }
  return out;
}

std::string quote_path(std::string_view path) {
  std::string out = "\"";
  for (size_t i = 0; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

PoisonMutex& kv_lock() {
  // Never deleted, so code still running while the process exits can use it.
  static PoisonMutex* lock = new PoisonMutex();  // lives until the process ends
  return *lock;
}

// Creates missing folders on every call, also for get and remove, so those find an absent file and
// not an absent folder.
Result<std::string> KvStore::path(std::string_view key) const {
  auto base = app_data_dir_();
  if (!base.ok()) return Error("app_data_dir", base.take_error());
  std::string dir = *base + "/kv";
  if (int err = make_dirs(dir); err != 0) return sys_error("mkdir kv", err);
  // make_dirs sets the mode only on folders it creates; existing ones are closed to others here.
  tighten(*base);
  tighten(dir);
  return dir + "/" + kv_file_stem(key) + ".txt";
}

// A key without a file gives an empty optional, an empty file gives an empty string, and anything
// unreadable gives an error.
Result<std::optional<std::string>> KvStore::get(std::string_view key) const {
  auto path = this->path(key);
  if (!path.ok()) return path.take_error();
  auto guard = lock_.lock();
  if (!guard.ok()) return Error("kv lock poisoned", guard.take_error());

  UniqueFd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return std::optional<std::string>();
    return sys_error("read " + quote_path(*path), errno);
  }
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error("read " + quote_path(*path), errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  // Checked once the whole file is read, because a character may be split between two reads.
  if (!utf8::valid(text)) return Error("read " + quote_path(*path), Error(kUtf8Error));
  return std::optional<std::string>(std::move(text));
}

Status KvStore::set(std::string_view key, std::string_view value) const {
  auto path = this->path(key);
  if (!path.ok()) return path.take_error();
  // A name of its own per write: another process of the app writing the same
  // key must never truncate or rename this one's half-written file.
  std::string tmp = path->substr(0, path->size() - 4) + ".tmp.XXXXXX";
  auto guard = lock_.lock();
  if (!guard.ok()) return Error("kv lock poisoned", guard.take_error());

  const std::string dir = parent_of(*path);
  // Writes a crash cut short leave their temporary files (auth tokens) behind.
  if (int n = remove_stale_kv_temps(dir); n > 0)
    log::get(log::kLib)->debug("[Trellicast] kv: removed {} temporary file(s) of interrupted writes", n);

  const std::string pattern = tmp;  // mkostemp fills in the X's even when it fails
  UniqueFd file;
  // Locked until the rename, so no sweep takes it; one swept before the lock
  // was taken (by another process) is made again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    tmp = pattern;
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return sys_error("create " + quote_path(pattern), errno);
    file.reset(fd);
    if (hold_kv_temp(file)) break;
  }
  // A write that fails takes its temporary file with it; nobody else would reuse the name.
  struct RemoveUnlessRenamed {
    const std::string& path;
    bool renamed = false;
    ~RemoveUnlessRenamed() {
      if (!renamed) ::unlink(path.c_str());
    }
  } leftover{tmp};
  for (size_t done = 0; done < value.size();) {
    ssize_t n = ::write(file.get(), value.data() + done, value.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error("write " + quote_path(tmp), errno);
    }
    if (n == 0) return Error("write " + quote_path(tmp), Error("failed to write whole buffer"));
    done += static_cast<size_t>(n);
  }
  // Data and metadata must be on the device before the rename makes them the value.
  if (int err = sync_fd(sync_, file.get()); err != 0) return sys_error("fsync " + quote_path(tmp), err);
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    return sys_error("rename " + quote_path(tmp) + " -> " + quote_path(*path), errno);
  }
  leftover.renamed = true;
  file.reset();
  // The value is in place: a failed folder flush only weakens what a power cut
  // spares, and answering failure would have the page think the session lost.
  if (auto st = sync_folder(sync_, dir); !st.ok()) {
    log::get(log::kLib)->warn("[Trellicast] kv_set: {}; the value is written but may not survive a power cut",
                              st.error().render());
  }
  return {};
}

Status KvStore::remove(std::string_view key) const {
  auto path = this->path(key);
  if (!path.ok()) return path.take_error();
  auto guard = lock_.lock();
  if (!guard.ok()) return Error("kv lock poisoned", guard.take_error());
  // Removing a key that has no file counts as success.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return sys_error("remove " + quote_path(*path), errno);
  return {};
}

void register_kv_commands(Dispatcher& dispatcher, DataDirResolver app_data_dir) {
  // The three handlers share one store, which lives until the last of them is gone.
  auto store = std::make_shared<KvStore>(std::move(app_data_dir));
  // These commands run on the thread that calls dispatch(), so it waits for the file work,
  // including the flushes in kv_set.
  dispatcher.add_sync("kv_get", [store](const nlohmann::json& args) -> CommandResult {
    auto key = arg_string(args, "kv_get", "key");
    if (!key.ok()) return key.take_error();
    auto value = store->get(*key);
    if (!value.ok()) return value.take_error();
    // JSON null means no such key; a stored empty string comes back as an empty string.
    return value->has_value() ? nlohmann::json(**value) : nlohmann::json(nullptr);
  });
  dispatcher.add_sync("kv_set", [store](const nlohmann::json& args) -> CommandResult {
    auto key = arg_string(args, "kv_set", "key");
    if (!key.ok()) return key.take_error();
    auto value = arg_string(args, "kv_set", "value");
    if (!value.ok()) return value.take_error();
    if (auto st = store->set(*key, *value); !st.ok()) return st.take_error();
    return nlohmann::json(nullptr);
  });
  dispatcher.add_sync("kv_remove", [store](const nlohmann::json& args) -> CommandResult {
    auto key = arg_string(args, "kv_remove", "key");
    if (!key.ok()) return key.take_error();
    if (auto st = store->remove(*key); !st.ok()) return st.take_error();
    return nlohmann::json(nullptr);
  });
}

}  // namespace trellicast
