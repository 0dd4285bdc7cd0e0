#include "support/pulse.h"

#include <signal.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace tc_test {

PulseServer::PulseServer(int channels) : channels_(channels), socket_(dir_.path() + "/native") {
  std::filesystem::create_directories(dir_.path() + "/runtime");
  std::filesystem::create_directories(dir_.path() + "/home");
  start();
}

PulseServer::~PulseServer() = default;

void PulseServer::start() {
  std::string sink =
      "module-null-sink sink_name=tc_null format=float32le rate=48000 channels=" + std::to_string(channels_);
  std::string proto = "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1";
  // Its own runtime dir and home, no X11 or D-Bus, no pid file: several daemons of several
  // test processes never meet.
  proc_ = std::make_unique<ChildProcess>(ChildProcess::Options{
      {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n", "--use-pid-file=false",
       "--disallow-exit", "--log-target=stderr", "--load=" + sink, "--load=" + proto},
      {{"XDG_RUNTIME_DIR", dir_.path() + "/runtime"},
       {"HOME", dir_.path() + "/home"},
       {"PULSE_RUNTIME_PATH", dir_.path() + "/runtime/pulse"},
       {"PULSE_STATE_PATH", dir_.path() + "/home/state"},
       {"DISPLAY", ""},
       {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}},
      {}});
  if (!eventually([&] { return ready() || !proc_->running(); }, std::chrono::seconds(10)) ||
      !proc_->running()) {
    std::string out = proc_->output();
    proc_.reset();
    throw std::runtime_error("pulseaudio did not start: " + out);
  }
}

bool PulseServer::ready() {
  ChildProcess p({{"pactl", "--server=" + server(), "info"}, {{"HOME", dir_.path() + "/home"}}, {}});
  auto st = p.wait(std::chrono::seconds(5));
  return st && *st == 0;
}

void PulseServer::signal(int sig) {
  if (proc_) proc_->signal(sig);
}

void PulseServer::kill() {
  if (!proc_) return;
  proc_->signal(SIGKILL);
  proc_->wait(std::chrono::seconds(5));
  proc_.reset();
}

bool PulseServer::pactl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"pactl", "--server=" + server()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess p({argv, {{"HOME", dir_.path() + "/home"}}, {}});
  auto st = p.wait(std::chrono::seconds(10));
  return st && *st == 0;
}

std::unique_ptr<ChildProcess> PulseServer::play(const std::vector<float>& interleaved, int channels,
                                                const std::string& sink) {
  std::string path = dir_.path() + "/play" + std::to_string(plays_++) + ".raw";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(interleaved.data()),
              static_cast<std::streamsize>(interleaved.size() * sizeof(float)));
  }
  std::vector<std::string> argv{"pacat", "--server=" + server(), "--playback", "--raw", "--format=float32le",
                                "--rate=48000", "--channels=" + std::to_string(channels), "--latency-msec=20"};
  if (!sink.empty()) argv.push_back("--device=" + sink);
  argv.push_back(path);
  return std::make_unique<ChildProcess>(ChildProcess::Options{argv, {{"HOME", dir_.path() + "/home"}}, {}});
}

std::vector<float> sine(double freq, double amplitude, double seconds) {
  size_t n = static_cast<size_t>(seconds * 48000);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(amplitude *
                                std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / 48000));
  return out;
}

}  // namespace tc_test
