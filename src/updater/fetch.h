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

// A package download must end within the floor (connecting, TLS, redirects, a
// slow first byte) plus its length at the slowest rate an honest link still
// delivers (256 kbit/s, a poor mobile link): 40 MiB may take 23 minutes. A
// server trickling just above the low-speed limit is cut off there, not after
// days. Without an announced length the cap `max_bytes` is the length.
inline constexpr std::chrono::seconds kDownloadDeadlineFloor{120};
inline constexpr uint64_t kSlowestHonestBytesPerSecond = 32 * 1024;

struct FetchOptions {
  bool allow_http = false;  // for tests against a local server
  uint64_t max_bytes = kMaxFetchBytes;
  std::string user_agent = "Trellicast";
  std::chrono::seconds connect_timeout{15};
  // A transfer slower than this many bytes a second for `low_speed_time` is given up.
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{30};
  // The whole transfer's deadline (download_deadline); no deadline without a rate.
  std::chrono::milliseconds deadline_floor{0};
  uint64_t deadline_bytes_per_second = 0;
};

// How long a transfer of `length` bytes may take: the floor plus the length at the rate.
std::chrono::milliseconds download_deadline(uint64_t length, std::chrono::milliseconds floor,
                                            uint64_t bytes_per_second);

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
