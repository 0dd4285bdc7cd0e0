#pragma once
// The stream's event vocabulary and the sink the engine emits it into. The
// engine reaches the page only through events; the shell's application handle
// (commands/app_handle.h) is such a sink.

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace trellicast {

// Where the engine's events go: a sink for named events.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers the event to every listener; never waits for the page.
  virtual Status emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

using EventSinkPtr = std::shared_ptr<EventSink>;

struct WarningEvent {
  std::string id;
  std::string category;  // "upload", "capture" or "network"
  std::string message;

  // {"id":..,"category":..,"message":..}, in that order.
  nlohmann::ordered_json to_json() const;
  bool operator==(const WarningEvent&) const = default;
};

inline constexpr std::string_view kEventStreamError = "stream://error";
inline constexpr std::string_view kEventStreamWarning = "stream://warning";
inline constexpr std::string_view kEventStreamWarningClear = "stream://warning-clear";

// Each logs its line and emits; a failed emit is logged, never raised. The
// error goes out through StreamStatus::fail only, which makes it the first
// and only one.
void emit_stream_error(EventSink& events, std::string_view message);
void emit_stream_warning(EventSink& events, const WarningEvent& warning);
void emit_stream_warning_clear(EventSink& events, std::string_view id);

}  // namespace trellicast
