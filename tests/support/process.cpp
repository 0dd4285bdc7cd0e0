/*
 * Runs a program in its own process group with its output in a file, and tracks its exit. Stopping
 * and polling both go through wait(), which reaps the child once and stores its status. From then
 * on the stored status keeps the object from signalling or waiting for a pid the system may have
 * given to another process. Because output is read back from the file, it can still be read after
 * the exit.
 */
#include "support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tc_test {

ChildProcess::ChildProcess(Options opts) : output_path_(std::move(opts.output_path)) {
  if (output_path_.empty()) {
    char tmpl[] = "/tmp/tc-child-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    output_path_ = tmpl;
    temp_output_ = true;
  }
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  // These pointers borrow from env_strings and opts.argv, so neither may change before the exec.
  // Building both arrays before fork() spares the child heap use while another thread's lock may
  // be held.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : opts.argv) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out = ::open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot open " + output_path_);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    setpgid(0, 0);  // its own group, so stop() reaches its children too
    dup2(out, 1);
    dup2(out, 2);
    int in = ::open(opts.stdin_path.empty() ? "/dev/null" : opts.stdin_path.c_str(), O_RDONLY);
    if (in >= 0) dup2(in, 0);
    execvpe(argv[0], argv.data(), envp.data());
    // Reached only when the exec fails. _exit() skips the exit handlers and stdio buffers copied
    // from the parent.
    _exit(127);
  }
  // Both sides set the group, so it exists before signal() can be called, whichever process runs
  // first.
  setpgid(pid_, pid_);
  ::close(out);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) stop();
  if (temp_output_) std::remove(output_path_.c_str());
}

bool ChildProcess::running() {
  if (status_) return false;
  return !wait(std::chrono::milliseconds(0)).has_value();
}

void ChildProcess::signal(int sig) {
  // A negative pid addresses the whole group.
  if (pid_ > 0 && !status_) ::kill(-pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child killed by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Checked after waitpid(), so a zero timeout still polls once, which running() relies on.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    struct timespec ts{0, 10'000'000};
    nanosleep(&ts, nullptr);
  }
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  signal(SIGTERM);
  if (auto st = wait(grace)) return *st;
  signal(SIGKILL);
  // -1 means the child was not reaped within 10 s of SIGKILL.
  return wait(std::chrono::seconds(10)).value_or(-1);
}

std::string ChildProcess::output() const {
  std::ifstream in(output_path_, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ChildProcess::wait_for_output(const std::string& needle, std::chrono::milliseconds timeout) {
  return eventually([&] { return output().find(needle) != std::string::npos; }, timeout);
}

int free_tcp_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname() then tells which port it gave.
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/tc-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports failures without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tc_test
