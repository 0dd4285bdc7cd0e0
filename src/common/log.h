#pragma once
// The process-wide logger: standard error, one line per record with time
// stamp, level, target (module path) and message.
//
//   TRELLICAST_LOG        level filter: "warn", or "info,trellicast_lib::webrtc_pub=debug"
//   TRELLICAST_LOG_STYLE  colour: auto (default), always, never

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>

namespace trellicast::log {

inline constexpr std::string_view kLib = "trellicast_lib";
inline constexpr std::string_view kWebrtc = "trellicast_lib::webrtc_pub";
inline constexpr std::string_view kCapture = "trellicast_lib::capture";
inline constexpr std::string_view kOpus = "trellicast_lib::encoder::opus";

// Reads the environment and (re)configures every logger. Safe to call again.
void init();

// The logger of a target; created on first use with the current filter.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Extra sinks, for tests that read what was logged.
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);

// Parses a filter ("warn", "info,a::b=debug") and answers the level for a
// target: the longest matching "target=level" prefix, else the default.
spdlog::level::level_enum level_for(std::string_view filter, std::string_view target);

}  // namespace trellicast::log
