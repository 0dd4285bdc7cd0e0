/*
 * Runs one time-limited receive on a worker thread and keeps its outcome, sample or error, until
 * take() joins the thread and moves it out.
 */
#include "stream/first_video.h"

#include "common/log.h"

namespace trellicast {

FirstVideoWait::FirstVideoWait(Receiver<VideoSample>& rx, std::chrono::steady_clock::time_point capture_start,
                               std::chrono::milliseconds limit)
    : thread_([this, &rx, capture_start, limit] {
        // Both branches below fill result_, so take() can dereference it unchecked after the join.
        auto r = rx.recv_for(limit);
        if (r.status == RecvStatus::Ok) {
          result_.emplace(FirstVideo{std::move(*r.value), std::chrono::steady_clock::now() - capture_start});
          log::get(log::kWebrtc)
              ->debug("[Trellicast] start: first video frame +{} ms from capture start",
                      std::chrono::duration_cast<std::chrono::milliseconds>(result_->value().wait).count());
        } else {
          result_.emplace(Error(r.status == RecvStatus::Timeout ? "video capture didn't produce a frame within 5s"
                                                                 : "video capture channel closed before first frame"));
        }
      }) {}

// A second call would join a thread that is no longer joinable, which throws std::system_error.
Result<FirstVideo> FirstVideoWait::take() {
  thread_.join();  // the thread's writes are visible after the join
  return std::move(*result_);
}

}  // namespace trellicast
