#pragma once
// Child processes for tests: servers started by a fixture and stopped with it.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tc_test {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // added to (or replacing in) the parent's environment
    std::string output_path;                 // stdout+stderr go here; empty: a temporary file
    std::string stdin_path;                  // standard input; empty: /dev/null
  };

  explicit ChildProcess(Options opts);
  ~ChildProcess();  // SIGTERM, then SIGKILL after 3 s
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void signal(int sig);
  // Waits for the exit; the exit status (or 128+signal), or nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // SIGTERM, wait, then SIGKILL. Returns the exit status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
  // Everything the child wrote so far.
  std::string output() const;
  const std::string& output_path() const { return output_path_; }
  // Polls output() until it contains `needle`.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string output_path_;
  bool temp_output_ = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();

// A fresh temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Polls `pred` every 20 ms until it holds or the time runs out.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    struct timespec ts{0, 20'000'000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace tc_test
