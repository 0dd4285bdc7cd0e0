#pragma once
// HTTPS GET for the updater, on the engine's HTTP helper. Only https is
// spoken (http only when a test allows it), redirects included; no other
// scheme ever.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"

namespace trellicast::updater {

// Nothing the updater fetches comes near this: the package is a few dozen MiB.
inline constexpr uint64_t kMaxFetchBytes = 512ull << 20;

struct FetchOptions {
  bool allow_http = false;  // for tests against a local server
  uint64_t max_bytes = kMaxFetchBytes;
  std::string user_agent = "Trellicast";
  std::chrono::seconds connect_timeout{15};
  // A transfer slower than this many bytes a second for `low_speed_time` is given up.
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{30};
};

struct FetchResponse {
  long status = 0;
  std::string body;  // empty when a sink took the bytes
};

// Receives the body as it arrives; answer false to abort.
using BodySink = std::function<bool(const uint8_t* data, size_t size)>;

// Checks that the URL's scheme is allowed.
Status check_url_scheme(const std::string& url, bool allow_http);

// GETs `url`. With a sink, the body goes there instead of into the response.
// Transport failures are errors; any HTTP status is answered.
Result<FetchResponse> http_get(const std::string& url, const FetchOptions& opts, BodySink sink = nullptr);

}  // namespace trellicast::updater
