#pragma once
// One small HTTP client on libcurl for the engine's few requests (WHIP, the
// updater). Only the schemes asked for are spoken (redirects included), no
// "Expect: 100-continue" is sent, and every body read is capped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace trellicast::http {

struct Request {
  std::string method = "GET";  // GET, POST (with `body`) or any custom verb
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string_view body;             // POST only; sent as is
  std::string protocols = "http,https";  // also the only ones a redirect may lead to
  bool follow_redirects = false;          // at most 10 when on
  std::string user_agent;  // none when empty
  std::chrono::milliseconds connect_timeout{0};  // 0: curl's own
  std::chrono::milliseconds total_timeout{0};    // 0: none
  // Gives up when fewer than `low_speed_bytes` a second arrive for `low_speed_time`.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // The body is cut off after this many bytes and the transfer ends there;
  // a larger announced Content-Length is refused before anything is read.
  uint64_t max_body_bytes = 64 * 1024;
  // Called at least once a second while the transfer runs, with the body length
  // the current response announced (0: none) and the bytes received; false aborts.
  std::function<bool(uint64_t announced, uint64_t received)> progress;
};

inline constexpr size_t kMaxLinkHeaders = 32;

// Receives the body as it arrives (instead of Response::body); false aborts.
using BodySink = std::function<bool(const uint8_t* data, size_t size)>;

struct Response {
  long status = 0;  // 0 when no response came
  std::string body;
  std::optional<std::string> location;  // the final response's first Location header, trimmed
  std::vector<std::string> links;       // the final response's Link headers, trimmed (kMaxLinkHeaders at most)
  bool truncated = false;               // the body went over max_body_bytes
  bool aborted = false;                 // the sink or the progress callback said stop
  // Why the transfer did not complete ("" when it did), with curl's detail.
  std::string failure;
  // The response came but its body broke off (reset, short, bad encoding).
  bool body_broken = false;

  bool complete() const { return failure.empty(); }
};

// Runs one request. Never throws; everything that went wrong is in the answer.
Response perform(const Request& request, const BodySink& sink = nullptr);

// "403 Forbidden": the code and its standard reason phrase.
std::string status_text(long code);

// An absolute http(s) URL in its normalised text form.
Result<std::string> parse_absolute_url(std::string_view text);
// `reference` resolved against the absolute URL `base`.
Result<std::string> resolve_url_reference(std::string_view base, std::string_view reference);

// The pieces of an absolute URL, as the parser normalised them.
struct UrlParts {
  std::string scheme;    // lower case
  std::string host;      // IPv6 in brackets
  std::string port;      // "" when the URL names none
  std::string path;      // "/" at least
  bool has_query = false;
  bool has_fragment = false;
};
Result<UrlParts> split_url(std::string_view text);

}  // namespace trellicast::http
