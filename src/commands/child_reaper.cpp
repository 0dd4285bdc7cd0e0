#include "commands/child_reaper.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace trellicast {
namespace {

// Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage; the system call is direct.
int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

ChildReaper::ChildReaper()
    : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this](const std::stop_token& stop) { run(stop); }) {}

ChildReaper::~ChildReaper() {
  thread_.request_stop();
  wake();
  thread_.join();
}

void ChildReaper::adopt(pid_t pid) {
  {
    std::lock_guard lock(mu_);
    // A child that has already ended stays a zombie until waited for, so its pid
    // cannot have been reused here.
    children_.push_back({pid, UniqueFd(pidfd_open(pid))});
  }
  wake();
}

void ChildReaper::wake() {
  const uint64_t one = 1;
  if (wake_.valid()) (void)!::write(wake_.get(), &one, sizeof one);
}

void ChildReaper::run(const std::stop_token& stop) {
  pthread_setname_np(pthread_self(), "tc-reaper");
  std::vector<pollfd> fds;
  while (!stop.stop_requested()) {
    fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
    bool polling = !wake_.valid();
    {
      std::lock_guard lock(mu_);
      for (const Child& c : children_) {
        if (c.exited.valid()) {
          fds.push_back({c.exited.get(), POLLIN, 0});
        } else {
          polling = true;
        }
      }
    }
    // Without an fd to wait on, look again every 200 ms.
    if (::poll(fds.data(), fds.size(), polling ? 200 : -1) < 0 && errno != EINTR) polling = true;
    uint64_t count = 0;
    if (wake_.valid()) (void)!::read(wake_.get(), &count, sizeof count);
    std::lock_guard lock(mu_);
    // 0: still running; the pid, or -1 when it is no longer ours to wait for: done.
    std::erase_if(children_, [](const Child& c) { return ::waitpid(c.pid, nullptr, WNOHANG) != 0; });
  }
}

}  // namespace trellicast
