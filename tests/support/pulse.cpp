/*
 * Runs a PulseAudio daemon inside a temporary directory and drives it through command-line
 * clients. One set of variables fills the server address, the daemon's arguments and the clients'
 * environment, so they agree and a restart after kill() uses the same address. Starting returns
 * only once a probe client succeeds.
 */
#include "support/pulse.h"

#include "support/local_servers.h"

#include <signal.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace tc_test {

// The initialisers depend on member order: vars_ needs dir_, and server_ and client_env_ need
// vars_.
PulseServer::PulseServer(int channels)
    : channels_(channels),
      vars_{{"dir", dir_.path()}, {"channels", std::to_string(channels)}},
      server_(fill(local_server("pulseaudio").at("server").get<std::string>(), vars_)),
      client_env_(fill_env(local_server("pulseaudio").at("ready_env"), vars_)) {
  for (const auto& sub : fill_list(local_server("pulseaudio").at("dirs"), vars_))
    std::filesystem::create_directories(dir_.path() + "/" + sub);
  start();
}

PulseServer::~PulseServer() = default;

void PulseServer::start() {
  // Its own runtime dir and home, no X11 or D-Bus, no pid file: several daemons of several
  // test processes never meet.
  const auto& spec = local_server("pulseaudio");
  proc_ = std::make_unique<ChildProcess>(
      ChildProcess::Options{fill_list(spec.at("argv"), vars_), fill_env(spec.at("env"), vars_), {}});
  // Also stops polling when the daemon exits, so a failed start is reported at once instead of
  // after the whole timeout.
  if (!eventually([&] { return ready() || !proc_->running(); }, start_timeout(spec)) ||
      !proc_->running()) {
    // Read before reset(), which deletes the temporary output file.
    std::string out = proc_->output();
    proc_.reset();
    throw std::runtime_error("pulseaudio did not start: " + out);
  }
}

bool PulseServer::ready() {
  // A probe that hangs counts as not ready after 5 s, and p's destructor then stops it.
  ChildProcess p({fill_list(local_server("pulseaudio").at("ready"), vars_), client_env_, {}});
  auto st = p.wait(std::chrono::seconds(5));
  return st && *st == 0;
}

void PulseServer::signal(int sig) {
  if (proc_) proc_->signal(sig);
}

void PulseServer::kill() {
  if (!proc_) return;
  proc_->signal(SIGKILL);
  // Reaps the daemon, so it is gone before a following start().
  proc_->wait(std::chrono::seconds(5));
  proc_.reset();
}

bool PulseServer::pactl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"pactl", "--server=" + server()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess p({argv, client_env_, {}});
  auto st = p.wait(std::chrono::seconds(10));
  return st && *st == 0;
}

std::unique_ptr<ChildProcess> PulseServer::play(const std::vector<float>& interleaved, int channels,
                                                const std::string& sink) {
  // The counter gives each playback its own file, so overlapping players do not overwrite each
  // other's samples.
  std::string path = dir_.path() + "/play" + std::to_string(plays_++) + ".raw";
  {
    // The block closes the stream, so all samples are written out before pacat opens the file.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(interleaved.data()),
              static_cast<std::streamsize>(interleaved.size() * sizeof(float)));
  }
  std::vector<std::string> argv{"pacat", "--server=" + server(), "--playback", "--raw", "--format=float32le",
                                "--rate=48000", "--channels=" + std::to_string(channels), "--latency-msec=20"};
  if (!sink.empty()) argv.push_back("--device=" + sink);
  argv.push_back(path);
  return std::make_unique<ChildProcess>(ChildProcess::Options{argv, client_env_, {}});
}

std::vector<float> sine(double freq, double amplitude, double seconds) {
  // A fraction of a sample is dropped; 0.5 s gives 24,000.
  size_t n = static_cast<size_t>(seconds * 48000);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(amplitude *
                                std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / 48000));
  return out;
}

}  // namespace tc_test
