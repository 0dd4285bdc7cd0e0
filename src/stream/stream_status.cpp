/*
 * Atomic exchanges on the phase settle races between tasks: the first caller to end the stream
 * requests the stop, and a failure emits its event only if it was that caller. A mutex keeps the
 * connected callback from being lost.
 */
#include "stream/stream_status.h"

namespace trellicast {

std::string_view to_string(StreamPhase phase) {
  switch (phase) {
    case StreamPhase::Starting: return "starting";
    case StreamPhase::Live: return "live";
    case StreamPhase::Stopping: return "stopping";
    case StreamPhase::Failed: return "failed";
  }
  return "unknown";
}

void StreamStatus::mark_live() {
  StreamPhase expected = StreamPhase::Starting;
  phase_.compare_exchange_strong(expected, StreamPhase::Live, std::memory_order_acq_rel);
}

void StreamStatus::mark_connected(uint64_t host_ns) {
  std::function<void()> f;
  {
    std::lock_guard lock(connected_mu_);
    uint64_t expected = 0;
    // 0 means not connected yet, so a host_ns of 0 is stored as 1.
    if (!connected_at_ns_.compare_exchange_strong(expected, host_ns == 0 ? 1 : host_ns,
                                                  std::memory_order_acq_rel)) {
      return;
    }
    f = std::move(on_connected_);
    on_connected_ = nullptr;
  }
  if (f) f();
}

void StreamStatus::when_connected(std::function<void()> f) {
  {
    std::lock_guard lock(connected_mu_);
    // Checked under the lock: otherwise mark_connected could run between the check and the store,
    // and `f` would never be called.
    if (connected_at_ns_.load(std::memory_order_acquire) == 0) {
      on_connected_ = std::move(f);
      return;
    }
  }
  if (f) f();
}

bool StreamStatus::end_as(StreamPhase to) {
  StreamPhase current = phase_.load(std::memory_order_acquire);
  while (current == StreamPhase::Starting || current == StreamPhase::Live) {
    // A failed exchange reloads `current`, so a stream that went from Starting to Live meanwhile
    // is still ended.
    if (phase_.compare_exchange_weak(current, to, std::memory_order_acq_rel)) {
      stop_.request_stop();
      return true;
    }
  }
  return false;
}

void StreamStatus::request_stop() { end_as(StreamPhase::Stopping); }

void StreamStatus::fail(std::string_view message) {
  if (end_as(StreamPhase::Failed)) emit_stream_error(*events_, message);
}

}  // namespace trellicast
