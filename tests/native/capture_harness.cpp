#include "capture_harness.h"

#include "support/process.h"

namespace tc_test {

CaptureHarness::CaptureHarness(Options o) {
  cap_ = tc_capture_create(o.width, o.height, o.fps, o.kbps, on_video, o.audio ? on_audio : nullptr, on_log,
                           this);
}

CaptureHarness::~CaptureHarness() {
  destroy();
}

void CaptureHarness::destroy() {
  if (cap_ != nullptr) tc_capture_destroy(cap_);
  cap_ = nullptr;
}

void CaptureHarness::on_video(const uint8_t* data, size_t len, bool key, uint32_t w, uint32_t h, uint64_t ts,
                              void* user) {
  auto* self = static_cast<CaptureHarness*>(user);
  std::lock_guard lock(self->mu_);
  self->video_.push_back({std::vector<uint8_t>(data, data + len), key, w, h, ts});
}

void CaptureHarness::on_audio(const float* samples, size_t frames, uint64_t ts, void* user) {
  auto* self = static_cast<CaptureHarness*>(user);
  std::lock_guard lock(self->mu_);
  self->audio_.push_back({std::vector<float>(samples, samples + 2 * frames), ts});
}

void CaptureHarness::on_log(const char* msg, void* user) {
  auto* self = static_cast<CaptureHarness*>(user);
  std::lock_guard lock(self->mu_);
  self->log_.emplace_back(msg);
}

std::vector<VideoUnit> CaptureHarness::video() {
  std::lock_guard lock(mu_);
  return video_;
}

size_t CaptureHarness::video_count() {
  std::lock_guard lock(mu_);
  return video_.size();
}

std::vector<AudioChunk> CaptureHarness::audio() {
  std::lock_guard lock(mu_);
  return audio_;
}

std::vector<float> CaptureHarness::audio_samples() {
  std::lock_guard lock(mu_);
  std::vector<float> all;
  for (auto& c : audio_) all.insert(all.end(), c.samples.begin(), c.samples.end());
  return all;
}

std::vector<std::string> CaptureHarness::log_lines() {
  std::lock_guard lock(mu_);
  return log_;
}

bool CaptureHarness::has_log(const std::string& needle) {
  std::lock_guard lock(mu_);
  for (auto& l : log_)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

bool CaptureHarness::wait_log(const std::string& needle, std::chrono::milliseconds timeout) {
  return eventually([&] { return has_log(needle); }, timeout);
}

bool CaptureHarness::wait_video(size_t count, std::chrono::milliseconds timeout) {
  return eventually([&] { return video_count() >= count; }, timeout);
}

NalScan scan_annexb(const std::vector<uint8_t>& au) {
  NalScan scan;
  const size_t n = au.size();
  if (n < 5 || au[0] != 0 || au[1] != 0 || au[2] != 0 || au[3] != 1) return scan;
  // Emulation prevention keeps 00 00 01 out of NAL payloads, so every one is a start code.
  for (size_t i = 0; i + 3 <= n; ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      if (i == 0 || au[i - 1] != 0) return scan;  // a 3-byte start code
      if (i + 3 >= n) return scan;
      scan.types.push_back(au[i + 3] & 0x1f);
      i += 2;
    }
  }
  scan.ok = true;
  return scan;
}

}  // namespace tc_test

// Under ThreadSanitizer: reports from inside uninstrumented system libraries that our code
// cannot cause or fix.
// - libpulse locks its own objects with mutexes TSan did not see being set up.
// - When the X server dies in the middle of a request, Xlib unlocks the display lock twice
//   on its error path; the capture never uses such a display again.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulsecommon-16.1.so\n"
         "race:libpulse.so.0\n"
         "mutex:libXext.so.6\n"
         "mutex:libX11.so.6\n";
}
