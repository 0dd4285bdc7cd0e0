#pragma once
// The key-value store's temporary files. Each write makes one of its own and
// holds an exclusive flock on it until the rename, so a file that can be
// locked is one whose writer is gone (killed, crashed, power cut) and can be
// removed without pulling it from under a write of this process or another.

#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace trellicast {

// "<stem>.tmp.XXXXXX" (one per write) or "<stem>.tmp" (older versions), with
// a stem the file-name rule can make. A value file (".txt") never matches.
bool is_kv_temp_name(std::string_view name);

// Takes the writer's lock on a temporary file just made from `path`. False
// when a sweep removed it before the lock was taken: make another one.
bool hold_kv_temp(const UniqueFd& file);

// Removes the temporary files in `dir` that no writer holds: regular files of
// this user only, never through a link, and the folder itself not through one.
// Answers how many it removed.
int remove_stale_kv_temps(const std::string& dir);

}  // namespace trellicast
