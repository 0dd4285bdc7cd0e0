#pragma once
// Waits for child processes that were started without waiting for them, on a
// thread of its own, so that none is left a zombie and no caller blocks.
// Children still running when the reaper goes are left to the system, which
// reaps them once this process ends.

#include <sys/types.h>

#include <mutex>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace trellicast {

class ChildReaper {
 public:
  ChildReaper();
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Takes over waiting for `pid`, a child of this process.
  void adopt(pid_t pid);

 private:
  struct Child {
    pid_t pid;
    UniqueFd exited;  // pidfd, readable once the child has ended; invalid where the kernel has none
  };
  void run(const std::stop_token& stop);
  void wake();

  UniqueFd wake_;  // eventfd: a new child, or the end
  std::mutex mu_;
  std::vector<Child> children_;
  std::jthread thread_;
};

}  // namespace trellicast
