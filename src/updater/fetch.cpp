/*
 * Checks a URL's scheme, runs one GET through the HTTP helper and turns each way the transfer can
 * fail into its own error text. http_get refuses a bad scheme before any request is made, then
 * copies the limits from FetchOptions into the request. If a rate is set, a progress callback
 * compares the elapsed time with download_deadline and stops the transfer once it is over.
 */
#include "updater/fetch.h"

#include "common/http.h"

#include <optional>

namespace trellicast::updater {
namespace {

std::string lower_scheme(const std::string& url) {
  size_t colon = url.find("://");
  if (colon == std::string::npos) return {};
  std::string s = url.substr(0, colon);
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

}  // namespace

Status check_url_scheme(const std::string& url, bool allow_http) {
  std::string scheme = lower_scheme(url);
  if (scheme == "https" || (allow_http && scheme == "http")) return {};
  return Error("refusing the URL \"" + url + "\": only https is allowed");
}

std::chrono::milliseconds download_deadline(uint64_t length, std::chrono::milliseconds floor,
                                            uint64_t bytes_per_second) {
  // Whole seconds and the remainder are scaled separately, so a huge length is not multiplied by
  // 1000. At 32768 bytes a second, 49152 bytes give 1000 + 500 ms on top of the floor. The rate
  // must not be zero.
  return floor + std::chrono::milliseconds(length / bytes_per_second * 1000 +
                                           length % bytes_per_second * 1000 / bytes_per_second);
}

Result<FetchResponse> http_get(const std::string& url, const FetchOptions& opts, BodySink sink) {
  if (auto st = check_url_scheme(url, opts.allow_http); !st) return st.take_error();
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::optional<std::chrono::milliseconds> missed;  // the deadline the transfer ran past
  http::Request req;
  req.url = url;
  req.protocols = opts.allow_http ? "http,https" : "https";
  req.follow_redirects = true;
  req.user_agent = opts.user_agent;
  req.max_body_bytes = opts.max_bytes;
  req.connect_timeout = opts.connect_timeout;
  req.low_speed_bytes = opts.low_speed_bytes;
  req.low_speed_time = opts.low_speed_time;
  if (opts.deadline_bytes_per_second > 0) {
    req.progress = [&](uint64_t announced, uint64_t) {
      // Worked out anew on each call, because the announced length can still be 0 early in the
      // transfer.
      const auto deadline = download_deadline(announced > 0 ? announced : opts.max_bytes, opts.deadline_floor,
                                              opts.deadline_bytes_per_second);
      if (Clock::now() - start <= deadline) return true;
      missed = deadline;
      return false;
    };
  }
  http::Response resp = http::perform(req, sink ? http::BodySink(std::move(sink)) : http::BodySink());
  if (resp.truncated)
    return Error("the response from " + url + " is larger than " + std::to_string(opts.max_bytes) + " bytes");
  // Tested before `aborted`, so that a stop by the deadline is not reported as a plain abort.
  if (missed) {
    // Rounds up to whole seconds: 1500 ms is shown as 2 s.
    const auto s = (missed->count() + 999) / 1000;
    return Error("the download from " + url + " did not finish within its deadline of " + std::to_string(s) +
                 " s");
  }
  if (resp.aborted) return Error("the download from " + url + " was aborted");
  if (!resp.complete()) return Error(resp.failure).context("request to " + url + " failed");
  return FetchResponse{resp.status, std::move(resp.body)};
}

}  // namespace trellicast::updater
