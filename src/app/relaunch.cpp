#include "app/relaunch.h"

#include <signal.h>
#include <spawn.h>

#include <cstring>

extern char** environ;

namespace trellicast {
namespace {

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

}  // namespace

Status start_new_copy(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const std::string marker = std::string(kRelaunchedEnv) + "=1";
  std::vector<std::string> env_strings;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, kRelaunchedEnv, std::strlen(kRelaunchedEnv)) == 0 && (*e)[std::strlen(kRelaunchedEnv)] == '=')
      continue;
    env_strings.emplace_back(*e);
  }
  env_strings.push_back(marker);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // Its own session and a clean signal state, as a launch from the desktop has.
  SpawnAttr sa;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // posix_spawn returns once the exec has succeeded or failed (glibc waits for
  // it), so a program that cannot be run is known here.
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &sa.attr, argv.data(), envp.data());
  if (rc != 0) return Error::from_errno(rc);
  return {};
}

}  // namespace trellicast
