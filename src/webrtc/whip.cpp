/*
 * Carries out the two HTTP exchanges of a publishing session. The SDP offer is posted first, and
 * the answer's body, Location and Link headers come back as one WhipAnswer; the resource URL in it
 * is what the DELETE is later sent to. Both exchanges build their request with the same helper and
 * check the URL against the clear-text rule before anything is sent. The POST tests transport,
 * status, size and Location in that order, and the first that fails decides the error.
 */
#include "webrtc/whip.h"

#include <algorithm>

#include "common/http.h"
#include "common/log.h"
#include "common/utf8.h"
#include "webrtc/whip_url.h"

namespace trellicast {
namespace {

// Tab and 0x20 to 0x7E pass, so one control or non-ASCII byte fails the whole string. An empty
// string passes.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// Only http and https are ever spoken, redirects are not followed: the URLs
// come from outside.
http::Request whip_request(std::string method, std::string_view url) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::string(url);
  req.protocols = "http,https";
  req.max_body_bytes = kMaxWhipBodyBytes;
  return req;
}

}  // namespace

Result<WhipAnswer> post_offer(std::string_view whip_url, std::string_view offer_sdp,
                              std::chrono::milliseconds timeout) {
  // The offer carries the ICE credentials and the DTLS fingerprint.
  auto endpoint = http::parse_absolute_url(whip_url);
  if (!endpoint.ok()) return endpoint.take_error().context("bad whip_url");
  if (Status ok = check_clear_text_allowed(*endpoint, "WHIP URL"); !ok) return ok.take_error();
  http::Request req = whip_request("POST", whip_url);
  // Exactly Content-Type and Accept.
  req.headers = {"Content-Type: application/sdp", "Accept: application/sdp"};
  req.body = offer_sdp;
  req.total_timeout = timeout;
  http::Response resp = http::perform(req);
  // A truncated body is let through here, so that an error status with a very long text is still
  // reported by its status. The size alone fails only a 2xx answer, further down.
  if (!resp.complete() && !resp.truncated) {
    // A response whose body broke off still counts as answered, with an empty body.
    if (!resp.body_broken) return Error(resp.failure).context("WHIP POST offer failed");
    resp.body.clear();
  }

  // One text serves both outcomes: the tail of the error message on a bad status, the SDP answer
  // on a good one.
  std::string text = utf8::lossy(utf8::truncate(resp.body, kMaxWhipBodyBytes));
  if (resp.status < 200 || resp.status > 299) {
    return Error("WHIP POST offer status " + http::status_text(resp.status) + ": " + text);
  }
  if (resp.truncated) {
    return Error("WHIP POST answer is larger than " + std::to_string(kMaxWhipBodyBytes / 1024) + " KiB");
  }
  if (!resp.location) return Error("WHIP POST missing Location header");
  if (!visible_ascii(*resp.location)) return Error("failed to convert header to a str");
  // A Location may be relative, such as /session/1. It is made absolute here because the later
  // DELETE is given no endpoint to resolve it against.
  auto resolved = http::resolve_url_reference(whip_url, *resp.location);
  if (!resolved.ok()) return resolved.take_error().context("bad Location URL");
  if (Status ok = check_resource_url(*endpoint, *resolved); !ok) return ok.take_error();
  return WhipAnswer{std::move(resolved).value(), std::move(text), std::move(resp.links)};
}

Status delete_resource(std::string_view resource_url) {
  if (Status ok = check_clear_text_allowed(resource_url, "WHIP resource URL"); !ok) return ok;
  http::Request req = whip_request("DELETE", resource_url);
  req.connect_timeout = kWhipDeleteConnectTimeout;
  req.total_timeout = kWhipDeleteTimeout;
  http::Response resp = http::perform(req);  // the body is read (capped) and dropped
  // An exchange that broke off after a status arrived goes on to the status check: the ingest has
  // answered, and the body is not needed.
  if (!resp.complete() && resp.status == 0) return Error(resp.failure);
  if (resp.status < 200 || resp.status > 299) {
    log::get(log::kWebrtc)->warn("WHIP DELETE non-success status {}", http::status_text(resp.status));
  }
  return {};
}

}  // namespace trellicast
