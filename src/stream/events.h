#pragma once
// The stream's event vocabulary and its three emitters. The engine reaches the
// page only through events; the shell implements AppHandle.

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace trellicast {

// The application handle as the engine sees it: a sink for named events.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Delivers the event to every listener; never waits for the page.
  virtual Status emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;
using StoppedFlag = std::shared_ptr<std::atomic<bool>>;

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

// Sets `stopped`; only the call that flipped it logs and emits.
void emit_stream_error(AppHandle& app, std::atomic<bool>& stopped, std::string_view message);
void emit_stream_warning(AppHandle& app, const WarningEvent& warning);
void emit_stream_warning_clear(AppHandle& app, std::string_view id);

}  // namespace trellicast
