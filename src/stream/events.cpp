/*
 * Each emitter logs first and then hands its payload to the sink through one shared helper, so the
 * log has the event even when delivery fails. A warning travels as a JSON object, an error or a
 * clear as a bare JSON string.
 */
#include "stream/events.h"

#include "common/log.h"

namespace trellicast {
namespace {

void emit_logged(EventSink& events, std::string_view event, const nlohmann::ordered_json& payload) {
  Status st;
  // A sink can fail by returning a Status or by throwing a std::exception; both end up in `st` and
  // so in one log line.
  try {
    st = events.emit(event, payload);
  } catch (const std::exception& e) {
    st = Error(e.what());
  }
  if (!st.ok()) {
    log::get(log::kWebrtc)->warn("[Trellicast] failed to emit {}: {}", event, st.error().render());
  }
}

}  // namespace

nlohmann::ordered_json WarningEvent::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["category"] = category;
  j["message"] = message;
  return j;
}

void emit_stream_error(EventSink& events, std::string_view message) {
  log::get(log::kWebrtc)->error("[Trellicast] stream error: {}", message);
  emit_logged(events, kEventStreamError, nlohmann::ordered_json(std::string(message)));
}

void emit_stream_warning(EventSink& events, const WarningEvent& warning) {
  log::get(log::kWebrtc)->warn("[Trellicast] stream warning [{}] {}: {}", warning.category, warning.id,
                               warning.message);
  emit_logged(events, kEventStreamWarning, warning.to_json());
}

void emit_stream_warning_clear(EventSink& events, std::string_view id) {
  log::get(log::kWebrtc)->info("[Trellicast] stream warning cleared: {}", id);
  emit_logged(events, kEventStreamWarningClear, nlohmann::ordered_json(std::string(id)));
}

}  // namespace trellicast
