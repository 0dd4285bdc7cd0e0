/*
 * Drives the session script as child processes: the constructor runs its start command, the
 * destructor its stop command, and the calls between go through exec or another subcommand. They
 * share one state folder, "s" inside the temporary directory, from which the environment and the
 * logs are read back as files. A start that times out or exits with 77 leaves a skip reason.
 */
#include "support/wayland_session.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sstream>

namespace tc_test {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string wayland_session_script() {
  return std::string(TC_SOURCE_DIR) + "/tests/support/wayland_session.sh";
}

WaylandSession::WaylandSession() {
  // The session's user must reach the state folder inside this root-only one.
  ::chmod(dir_.path().c_str(), 0711);
  ChildProcess start({{wayland_session_script(), "start", dir_.path() + "/s"}, {}, ""});
  auto rc = start.wait(90s);
  if (!rc) {
    start.stop();
    skip_reason_ = "the Wayland session did not come up in 90 s";
  } else if (*rc == 77) {
    skip_reason_ = start.output();
  } else if (*rc != 0) {
    // A session that should work but does not is a failure, not a skip.
    throw std::runtime_error("wayland_session.sh start failed: " + start.output());
  }
}

WaylandSession::~WaylandSession() {
  // dir_ is destroyed only after this body, so the state folder is still there while the script
  // stops the session.
  ChildProcess stop({{wayland_session_script(), "stop", dir_.path() + "/s"}, {}, ""});
  if (!stop.wait(30s)) stop.stop();
}

std::string WaylandSession::user_folder(const std::string& name) const {
  std::string path = dir_.path() + "/s/home/" + name;
  // mkdir goes through exec so that the folder belongs to the session's user, who may differ from
  // the one running the tests.
  ChildProcess mk({{wayland_session_script(), "exec", dir_.path() + "/s", "--", "mkdir", "-p", path}, {}, ""});
  mk.wait(10s);
  return path;
}

std::map<std::string, std::string> WaylandSession::env() const {
  std::map<std::string, std::string> out;
  std::istringstream in(read_file(dir_.path() + "/s/env"));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    // Split at the first '=', so A=b=c gives A and b=c; a line without one is dropped.
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::unique_ptr<ChildProcess> WaylandSession::run(const std::vector<std::string>& argv,
                                                  const std::map<std::string, std::string>& extra,
                                                  const std::string& output_path) {
  std::vector<std::string> full{wayland_session_script(), "exec", dir_.path() + "/s", "--", "env"};
  // Sanitizer settings reach programs in the session too.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) full.push_back(std::string(name) + "=" + v);
  // env lets the last assignment of a name win, so extra overrides the sanitizer settings above.
  // The program must follow all assignments.
  for (const auto& [k, v] : extra) full.push_back(k + "=" + v);
  full.insert(full.end(), argv.begin(), argv.end());
  return std::make_unique<ChildProcess>(ChildProcess::Options{full, {}, output_path});
}

bool WaylandSession::control(const std::vector<std::string>& args) {
  // The subcommand goes before the state folder and its arguments after it. An empty args throws
  // at at(0), before begin() + 1 is reached.
  std::vector<std::string> full{wayland_session_script(), args.at(0), dir_.path() + "/s"};
  full.insert(full.end(), args.begin() + 1, args.end());
  ChildProcess c({full, {}, ""});
  auto rc = c.wait(60s);
  return rc && *rc == 0;
}

std::string WaylandSession::part_log(const std::string& part) const {
  return read_file(dir_.path() + "/s/logs/" + part + ".log");
}

}  // namespace tc_test
