#include "updater/fetch.h"

#include "common/http.h"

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

Result<FetchResponse> http_get(const std::string& url, const FetchOptions& opts, BodySink sink) {
  if (auto st = check_url_scheme(url, opts.allow_http); !st) return st.take_error();
  http::Request req;
  req.url = url;
  req.protocols = opts.allow_http ? "http,https" : "https";
  req.follow_redirects = true;
  req.user_agent = opts.user_agent;
  req.max_body_bytes = opts.max_bytes;
  req.connect_timeout = opts.connect_timeout;
  req.low_speed_bytes = opts.low_speed_bytes;
  req.low_speed_time = opts.low_speed_time;
  http::Response resp = http::perform(req, sink ? http::BodySink(std::move(sink)) : http::BodySink());
  if (resp.truncated)
    return Error("the response from " + url + " is larger than " + std::to_string(opts.max_bytes) + " bytes");
  if (resp.aborted) return Error("the download from " + url + " was aborted");
  if (!resp.complete()) return Error(resp.failure).context("request to " + url + " failed");
  return FetchResponse{resp.status, std::move(resp.body)};
}

}  // namespace trellicast::updater
