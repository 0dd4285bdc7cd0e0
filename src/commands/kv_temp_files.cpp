#include "commands/kv_temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/handle.h"

namespace trellicast {
namespace {

bool stem_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

constexpr std::string_view kTmp = ".tmp";
constexpr size_t kUniqueLen = 6;  // mkostemp's XXXXXX

using DirPtr = Handle<DIR, ::closedir>;

}  // namespace

bool is_kv_temp_name(std::string_view name) {
  if (name.size() >= kTmp.size() + 1 + kUniqueLen && name[name.size() - kUniqueLen - 1] == '.') {
    std::string_view unique = name.substr(name.size() - kUniqueLen);
    bool is_unique = true;
    for (char c : unique) is_unique = is_unique && alnum(c);
    if (is_unique) name.remove_suffix(kUniqueLen + 1);
  }
  if (!name.ends_with(kTmp)) return false;
  name.remove_suffix(kTmp.size());
  for (char c : name) {
    if (!stem_char(c)) return false;
  }
  return true;
}

bool hold_kv_temp(const UniqueFd& file) {
  // Where the file system has no flock a sweep cannot lock either and removes nothing.
  if (::flock(file.get(), LOCK_EX) != 0) return true;
  struct stat st;
  return ::fstat(file.get(), &st) != 0 || st.st_nlink > 0;
}

int remove_stale_kv_temps(const std::string& dir) {
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) return 0;
  DirPtr listing(::fdopendir(::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0)));
  if (!listing) return 0;
  const uid_t me = ::geteuid();
  int removed = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const char* name = entry->d_name;
    if (!is_kv_temp_name(name)) continue;
    // Non-blocking: a FIFO of that name must not hang the caller.
    UniqueFd file(::openat(dir_fd.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened, named;
    if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != me) continue;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a writer is at work on it
    // The name must still be the file locked, not a new one put in its place.
    if (::fstatat(dir_fd.get(), name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino)
      continue;
    if (::unlinkat(dir_fd.get(), name, 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace trellicast
