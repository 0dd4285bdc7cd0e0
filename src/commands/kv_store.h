#pragma once
// A small persistent store of text values under text keys: one file per key in
// the folder "kv" of the per-user application data folder. A value file is only
// ever replaced whole, by renaming a fully written and synced temporary file
// (a unique name per write, so two processes never share one) and flushing the
// folder; a write removes the temporary files that interrupted ones left. The
// values are auth tokens: folders are 0700 and files 0600.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include "commands/dispatcher.h"
#include "commands/poison_mutex.h"
#include "common/error.h"

namespace trellicast {

// Answers the application data folder, or the resolver's error text.
using DataDirResolver = std::function<Result<std::string>()>;

// $XDG_DATA_HOME/<identifier>, else $HOME/.local/share/<identifier>.
Result<std::string> xdg_app_data_dir(std::string_view identifier);

// The value file's name without extension: ASCII letters, digits, "-", "_"
// and "." are kept, every other character (Unicode scalar value) becomes "_".
std::string kv_file_stem(std::string_view key);

// A path as the error messages quote it: in double quotes, with quotes,
// backslashes and control characters escaped.
std::string quote_path(std::string_view path);

// The lock shared by every store of the process, created on first use.
PoisonMutex& kv_lock();

class KvStore {
 public:
  // Flushes a descriptor to the device (fsync; tests make it fail).
  using SyncFn = int (*)(int fd);

  explicit KvStore(DataDirResolver app_data_dir, PoisonMutex& lock = kv_lock(), SyncFn sync = ::fsync)
      : app_data_dir_(std::move(app_data_dir)), lock_(lock), sync_(sync) {}

  // The value file of `key`; creates the store folder on the way.
  Result<std::string> path(std::string_view key) const;
  // The stored text, or nullopt when the key has no value.
  Result<std::optional<std::string>> get(std::string_view key) const;
  // Fails only when the value is not in place; a folder flush that fails
  // after the rename is logged as a warning.
  Status set(std::string_view key, std::string_view value) const;
  // Removing a key without a value succeeds.
  Status remove(std::string_view key) const;

 private:
  DataDirResolver app_data_dir_;
  PoisonMutex& lock_;
  SyncFn sync_;
};

// kv_get, kv_set and kv_remove on the command table.
void register_kv_commands(Dispatcher& dispatcher, DataDirResolver app_data_dir);
inline void register_kv_commands(Dispatcher& dispatcher, std::string data_dir) {
  register_kv_commands(dispatcher, [dir = std::move(data_dir)]() -> Result<std::string> { return dir; });
}

}  // namespace trellicast
