/*
 * Keeps one short token in a per-user file between runs. The path is worked out from the
 * environment on each call and nothing is held in memory, so load, save and clear meet at the same
 * file only while XDG_DATA_HOME and HOME keep their values. Loading checks the content again, and
 * a damaged file therefore counts as no token.
 */
#include "restore_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/unique_fd.h"

#ifndef TC_APP_IDENTIFIER
#define TC_APP_IDENTIFIER "app.corvel.trellicast"
#endif

namespace trellicast::native {
namespace {

constexpr const char* kFileName = "screencast-restore-token";

std::string data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Only an absolute path counts: a relative or empty XDG_DATA_HOME falls through to HOME, so the
  // file's place never depends on the working directory.
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share";
  return {};
}

std::string folder() {
  std::string base = data_home();
  return base.empty() ? base : base + "/" + TC_APP_IDENTIFIER;
}

// mkdir -p with mode 0700 for the folders it makes.
bool make_folders(const std::string& path) {
  // Runs one step past the last index so that the full path is made too: "/a/b" gives mkdir of
  // "/a" at i = 2 and "/a/b" at i = 4.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::string restore_token_path() {
  std::string dir = folder();
  return dir.empty() ? dir : dir + "/" + kFileName;
}

bool plausible_restore_token(const std::string& token) {
  if (token.empty() || token.size() > 128) return false;
  for (char c : token) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> load_restore_token() {
  std::string path = restore_token_path();
  if (path.empty()) return std::nullopt;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  // Larger than the 128 characters allowed plus a line ending, so an overlong file is rejected
  // instead of being cut to a plausible length.
  char buf[160];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  std::string token(buf, static_cast<size_t>(n));
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (!plausible_restore_token(token)) return std::nullopt;
  return token;
}

bool save_restore_token(const std::string& token, std::string* error) {
  std::string dir = folder();
  if (dir.empty()) {
    *error = "no data folder (neither XDG_DATA_HOME nor HOME is set)";
    return false;
  }
  if (!make_folders(dir)) {
    *error = errno_text(("cannot create " + dir).c_str());
    return false;
  }
  // In the target's own folder, because rename cannot replace a file across file systems.
  std::string tmp = dir + "/." + kFileName + ".XXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // mode 0600
  if (!fd) {
    *error = errno_text("cannot create a temporary token file");
    return false;
  }
  std::string text = token + "\n";
  // A short write counts as failure, and the data is synced before the rename so that the final
  // name does not come to stand for unwritten content.
  bool ok = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fchmod(fd.get(), 0600) == 0 && ::fsync(fd.get()) == 0;
  if (!ok) {
    *error = errno_text("cannot write the token file");
    ::unlink(tmp.c_str());
    return false;
  }
  fd.reset();
  std::string path = dir + "/" + kFileName;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    *error = errno_text("cannot replace the token file");
    ::unlink(tmp.c_str());
    return false;
  }
  UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Makes the rename itself durable; the result is ignored because the new file is already in
  // place.
  if (dirfd) ::fsync(dirfd.get());
  return true;
}

void clear_restore_token() {
  std::string path = restore_token_path();
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace trellicast::native
