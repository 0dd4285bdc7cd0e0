/*
 * Hands out named spdlog loggers that write through one shared distributing sink, with levels
 * taken from an environment filter. get looks a target up in the Registry or creates its logger,
 * asking level_for for the level; init reads the environment again and re-levels the loggers that
 * exist. Sinks added later reach old and new loggers alike, because each logger holds the same
 * dist.
 */
#include "common/log.h"

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace trellicast::log {
namespace {

std::unique_ptr<spdlog::formatter> formatter(bool colour) {
  return std::make_unique<spdlog::pattern_formatter>(
      colour ? "%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %n: %v" : "%Y-%m-%dT%H:%M:%S.%fZ %-5l %n: %v",
      spdlog::pattern_time_type::utc);
}

// mu guards loggers, filter and configured; dist and console are the _mt kinds, with locks of
// their own.
struct Registry {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::ansicolor_stderr_sink_mt> console =
      std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(spdlog::color_mode::never);
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::string filter = "info";
  bool configured = false;

  Registry() {
    dist->add_sink(console);
    // dist passes copies of the formatter to the sinks it holds at that moment, so console has to
    // be added first.
    dist->set_formatter(formatter(true));
  }

  // The caller holds mu. An unset or empty filter means info, and an unknown style falls back to
  // automatic.
  void configure_locked() {
    const char* f = std::getenv("TRELLICAST_LOG");
    filter = (f != nullptr && *f != '\0') ? f : "info";
    const char* s = std::getenv("TRELLICAST_LOG_STYLE");
    std::string_view style = s != nullptr ? s : "auto";
    auto mode = style == "always"  ? spdlog::color_mode::always
                : style == "never" ? spdlog::color_mode::never
                                   : spdlog::color_mode::automatic;
    console->set_color_mode(mode);
    for (auto& [name, lg] : loggers) lg->set_level(level_for(filter, name));
    configured = true;
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static teardown
  return *r;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Case is ignored but the whole word must match: "WARN" is a level, "warning" is not. out is left
// alone when the answer is false.
bool parse_level(std::string_view text, spdlog::level::level_enum& out) {
  static const std::pair<std::string_view, spdlog::level::level_enum> names[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},   {"off", spdlog::level::off}};
  for (const auto& [name, lvl] : names) {
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
      out = lvl;
      return true;
    }
  }
  return false;
}

}  // namespace

spdlog::level::level_enum level_for(std::string_view filter, std::string_view target) {
  auto level = spdlog::level::info;
  // Length of the longest name matched so far. For "info,a::b=debug", target a::b::c ends with
  // debug and best 4, while a::bc gets info.
  size_t best = 0;
  while (!filter.empty()) {
    size_t comma = filter.find(',');
    std::string_view item = trim(filter.substr(0, comma));
    filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    size_t eq = item.find('=');
    spdlog::level::level_enum lvl;
    if (eq == std::string_view::npos) {
      // A bare level is the default and yields to a named match already found: "a=debug,warn"
      // leaves a at debug.
      if (parse_level(item, lvl) && best == 0) {
        level = lvl;
      } else if (!item.empty() && target.starts_with(item) && item.size() > best) {
        // A bare module path enables everything for it.
        level = spdlog::level::trace;
        best = item.size();
      }
      continue;
    }
    std::string_view name = trim(item.substr(0, eq));
    if (!parse_level(trim(item.substr(eq + 1)), lvl)) continue;
    bool matches = target == name || (target.starts_with(name) && target.substr(name.size()).starts_with("::"));
    // Strictly longer, so of two "name=level" entries with the same name the first one holds.
    if (matches && name.size() > best) {
      level = lvl;
      best = name.size();
    }
  }
  return level;
}

void init() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.configure_locked();
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (!r.configured) r.configure_locked();
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto lg = std::make_shared<spdlog::logger>(std::string(target), r.dist);
  lg->set_level(level_for(r.filter, target));
  lg->flush_on(spdlog::level::trace);
  r.loggers.emplace(std::string(target), lg);
  return lg;
}

void add_sink(spdlog::sink_ptr sink) {
  // Set before joining dist, which leaves a new sink's formatter as it is, so these lines carry no
  // colour marks.
  sink->set_formatter(formatter(false));
  registry().dist->add_sink(std::move(sink));
}

void remove_sink(const spdlog::sink_ptr& sink) { registry().dist->remove_sink(sink); }

}  // namespace trellicast::log
