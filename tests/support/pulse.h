#pragma once
// A private PulseAudio daemon for tests: one null sink (the default sink), a unix socket in
// its own runtime directory, anonymous access. Runs as root here (with a warning only).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace tc_test {

class PulseServer {
 public:
  // `channels`: the null sink's channel count (1 gives a mono monitor).
  explicit PulseServer(int channels = 2);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // The value for $PULSE_SERVER.
  std::string server() const { return server_; }

  // Kills the daemon, as a crash would; start() brings it back on the same socket.
  void kill();
  void start();
  // SIGSTOP makes the daemon hang (connections are accepted, nothing is answered) until SIGCONT.
  void signal(int sig);

  // Plays interleaved float32 samples at 48 kHz into `sink` (empty: the default sink). The
  // player runs until the samples are played or the returned process is destroyed.
  std::unique_ptr<ChildProcess> play(const std::vector<float>& interleaved, int channels,
                                     const std::string& sink = "");
  // Runs `pactl <args>` against this server; true when it succeeds.
  bool pactl(const std::vector<std::string>& args);

 private:
  bool ready();

  int channels_;
  TempDir dir_;
  std::map<std::string, std::string> vars_;  // for tools/local-servers.json
  std::string server_;
  std::map<std::string, std::string> client_env_;  // for pactl and pacat
  std::unique_ptr<ChildProcess> proc_;
  int plays_ = 0;
};

// `seconds` of a sine at `freq` Hz and peak `amplitude`, 48 kHz, one channel.
std::vector<float> sine(double freq, double amplitude, double seconds);

}  // namespace tc_test
