#pragma once
// Pictures pass from the video thread to the encoding thread through two buffers: the
// video thread grabs into one while the other is encoded. A picture the encoder has not
// taken yet when the next grab starts is overwritten by it, so a slow encode drops the
// older picture instead of delaying the newer one; the encoder never takes a picture
// that is being grabbed. Every tick gives the encoder one job: the new picture, or the
// last one again when the grab brought none, so the stream keeps its rate. A tick that
// brings nothing keeps a picture still waiting to be taken: the screen may report no
// change after it, and that change must not be lost.

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "clock.h"
#include "i420.h"

namespace trellicast::native {

// Receivers tell pictures apart by their RTP time stamp (90 kHz for video): two pictures
// stamped closer than one tick of it are taken for one, and a keyframe merged into the
// picture before it is lost. Stamps handed out are at least this far apart.
inline constexpr uint64_t kMinStampStepNs = 1'000'000;

class FrameHandoff {
 public:
  using Clock = uint64_t (*)();
  explicit FrameHandoff(Clock clock = host_clock_ns, uint64_t min_step_ns = kMinStampStepNs)
      : clock_(clock), min_step_ns_(min_step_ns) {}
  FrameHandoff(const FrameHandoff&) = delete;
  FrameHandoff& operator=(const FrameHandoff&) = delete;

  // Video thread: the picture to grab into, the encoder's to take only after finish_grab.
  I420Frame& begin_grab() {
    std::lock_guard lock(mu_);
    grabbing_ = true;
    return frames_[grab_slot_];
  }
  // Video thread: ends the tick's grab. `grabbed` false: nothing new, and the picture was
  // left untouched (the newest picture goes again); true: the picture was taken at
  // `taken_ns`.
  void finish_grab(bool grabbed, uint64_t taken_ns) {
    {
      std::lock_guard lock(mu_);
      grabbing_ = false;
      if (grabbed) {
        ready_ = true;
        ready_taken_ns_ = taken_ns;
      }
      job_ = true;
    }
    cv_.notify_one();
  }

  struct Job {
    const I420Frame* picture;  // the encoding thread's until its next call
    uint64_t timestamp_ns;     // never earlier than the one before
    bool fresh;
  };
  // Encoding thread: waits for the next tick that has a picture to encode (none before
  // the first grab); nullopt once closed.
  std::optional<Job> next() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return (job_ && !grabbing_) || closed_; });
      if (closed_) return std::nullopt;
      job_ = false;
      const bool fresh = ready_;
      if (fresh) {
        std::swap(grab_slot_, encode_slot_);
        ready_ = false;
        has_picture_ = true;
      }
      if (!has_picture_) continue;
      // A repeat is stamped when it is taken, a new picture when it was grabbed. Both are
      // read under the lock, and a stamp never goes back nor comes closer than the
      // minimum step: a repeat taken just before a grab must not come out later than
      // that grab's picture (a screen whose pictures arrive on their own, PipeWire's,
      // gives grabs older than the last repeat).
      uint64_t stamp = fresh ? ready_taken_ns_ : clock_();
      if (has_stamp_) stamp = std::max(stamp, last_stamp_ + min_step_ns_);
      has_stamp_ = true;
      last_stamp_ = stamp;
      return Job{&frames_[encode_slot_], stamp, fresh};
    }
  }

  // Ends next() for good, now and later, until reset().
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Back to the start, pictures freed. Neither thread may be running.
  void reset() {
    std::lock_guard lock(mu_);
    frames_ = {};
    grab_slot_ = 0;
    encode_slot_ = 1;
    grabbing_ = ready_ = job_ = has_picture_ = closed_ = has_stamp_ = false;
    ready_taken_ns_ = last_stamp_ = 0;
  }

 private:
  const Clock clock_;
  const uint64_t min_step_ns_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::array<I420Frame, 2> frames_;
  int grab_slot_ = 0;    // its picture is the video thread's while grabbing
  int encode_slot_ = 1;  // its picture is the encoding thread's
  bool grabbing_ = false;
  bool ready_ = false;  // the grab slot holds a picture not taken yet
  uint64_t ready_taken_ns_ = 0;
  bool job_ = false;          // a tick happened since the encoder last took one
  bool has_picture_ = false;  // something was grabbed since reset()
  bool closed_ = false;
  bool has_stamp_ = false;
  uint64_t last_stamp_ = 0;
};

}  // namespace trellicast::native
