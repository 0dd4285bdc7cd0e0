#pragma once
// The audio side of a capture stream: the monitor of PulseAudio's default sink (also
// PipeWire's pulse server), delivered as interleaved stereo float32 at 48 kHz.
// PulseAudio stays inside.

#include <functional>
#include <memory>
#include <string>

#include "tc_capture.h"

namespace trellicast::native {

class AudioSource {
 public:
  struct Stop {
    long code = 0;
    std::string description;
  };
  // Called once, on the audio thread, when the sound server ends the stream on its own.
  using OnStop = std::function<void(const Stop&)>;

  enum class Stage { kConnect, kOutput };
  // Connects to the default server and starts recording. On failure returns null with the
  // reason and the stage that failed.
  static std::unique_ptr<AudioSource> open(tc_audio_cb cb, void* user, OnStop on_stop, std::string* error,
                                           Stage* stage);
  // Ends the audio thread; no callback runs once this returns. Never call it from the
  // audio thread.
  ~AudioSource();
  AudioSource(const AudioSource&) = delete;
  AudioSource& operator=(const AudioSource&) = delete;

 private:
  struct Impl;
  explicit AudioSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace trellicast::native
