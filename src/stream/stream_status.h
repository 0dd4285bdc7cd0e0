#pragma once
// The state of one stream, shared by its tasks: its phase, the stop request
// that every worker watches, and the one place where a phase change becomes
// an event.
//
//   Starting --mark_live--> Live
//   Starting | Live --request_stop--> Stopping   (no event)
//   Starting | Live --fail--> Failed             (stream://error, once)
//
// Stopping and Failed both end the media tasks; neither is ever left.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "stream/events.h"

namespace trellicast {

enum class StreamPhase : uint8_t { Starting, Live, Stopping, Failed };
std::string_view to_string(StreamPhase phase);

class StreamStatus {
 public:
  explicit StreamStatus(EventSinkPtr events) : events_(std::move(events)) {}
  StreamStatus(const StreamStatus&) = delete;
  StreamStatus& operator=(const StreamStatus&) = delete;

  StreamPhase phase() const { return phase_.load(std::memory_order_acquire); }
  // Set once the stream is ending, for either reason; one atomic load.
  bool ending() const { return stop_.stop_requested(); }
  std::stop_token stop_token() const { return stop_.get_token(); }

  void mark_live();
  // The transport is up for the first time, at `host_ns` on the host media
  // clock (CLOCK_MONOTONIC). Media captured before then is never sent: it
  // would leave as one stale burst. Later calls change nothing.
  void mark_connected(uint64_t host_ns);
  // 0 until the transport has been up.
  uint64_t connected_at_ns() const { return connected_at_ns_.load(std::memory_order_acquire); }
  // Runs `f` once, the moment the transport is first up (on the thread that
  // reports it), or at once when it already is. A later call replaces an
  // earlier one that has not run yet. `f` must not call back into this object.
  void when_connected(std::function<void()> f);
  // The user's stop: ends the media tasks without an event.
  void request_stop();
  // The first error of a running stream: logs it, emits stream://error and
  // ends the media tasks. Later errors, and errors after a stop, are dropped.
  void fail(std::string_view message);

  // Quality and network warnings pass straight through.
  void warn(const WarningEvent& warning) { emit_stream_warning(*events_, warning); }
  void clear_warning(std::string_view id) { emit_stream_warning_clear(*events_, id); }

 private:
  // Moves Starting or Live to `to`; false when the stream was already ending.
  bool end_as(StreamPhase to);

  const EventSinkPtr events_;
  std::atomic<StreamPhase> phase_{StreamPhase::Starting};
  std::atomic<uint64_t> connected_at_ns_{0};
  std::mutex connected_mu_;  // orders when_connected against mark_connected
  std::function<void()> on_connected_;
  std::stop_source stop_;
};

using StreamStatusPtr = std::shared_ptr<StreamStatus>;

}  // namespace trellicast
