#pragma once
// Runs one tc_capture and records what its three callbacks deliver.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tc_capture.h"

namespace tc_test {

struct VideoUnit {
  std::vector<uint8_t> data;
  bool keyframe = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t timestamp_ns = 0;
};

struct AudioChunk {
  std::vector<float> samples;  // interleaved stereo
  uint64_t timestamp_ns = 0;
};

class CaptureHarness {
 public:
  struct Options {
    int32_t width = 640;
    int32_t height = 360;
    int32_t fps = 30;
    uint32_t kbps = 2500;
    bool audio = true;
  };
  explicit CaptureHarness(Options opts);
  ~CaptureHarness();  // destroys the capture first
  CaptureHarness(const CaptureHarness&) = delete;
  CaptureHarness& operator=(const CaptureHarness&) = delete;

  tc_capture* cap() const { return cap_; }
  int32_t start() { return tc_capture_start(cap_); }
  void destroy();

  std::vector<VideoUnit> video();
  size_t video_count();
  std::vector<AudioChunk> audio();
  // Interleaved stereo samples delivered so far, in order.
  std::vector<float> audio_samples();
  std::vector<std::string> log_lines();
  bool has_log(const std::string& needle);
  // Waits until the log has a line containing `needle`.
  bool wait_log(const std::string& needle, std::chrono::milliseconds timeout);
  bool wait_video(size_t count, std::chrono::milliseconds timeout);

 private:
  static void on_video(const uint8_t* data, size_t len, bool key, uint32_t w, uint32_t h, uint64_t ts,
                       void* user);
  static void on_audio(const float* samples, size_t frames, uint64_t ts, void* user);
  static void on_log(const char* msg, void* user);

  tc_capture* cap_ = nullptr;
  std::mutex mu_;
  std::vector<VideoUnit> video_;
  std::vector<AudioChunk> audio_;
  std::vector<std::string> log_;
};

// The NAL unit types of an Annex B access unit; false in `ok` when any unit is not behind a
// 4-byte start code.
struct NalScan {
  bool ok = false;
  std::vector<int> types;
};
NalScan scan_annexb(const std::vector<uint8_t>& au);

}  // namespace tc_test
