/*
 * Decides whether a WHIP URL may be used and how it is shown in an error. For plain http the
 * checks ask is_loopback_host about the host as written, without a name lookup. Refusals pass the
 * URL through redact_url, so a key in its path or query stays out of the message.
 */
#include "webrtc/whip_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "common/http.h"

namespace trellicast {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string redact_url(std::string_view url) {
  auto parts = http::split_url(url);
  if (!parts.ok()) return "(not a URL)";
  std::string out = parts->scheme + "://" + parts->host;
  if (!parts->port.empty()) out += ":" + parts->port;
  const bool more = parts->path != "/" || parts->has_query || parts->has_fragment;
  return out + (more ? "/…" : "/");
}

bool is_loopback_host(std::string_view host) {
  std::string h = lower(host);
  if (h == "localhost") return true;
  // An IPv6 host counts in its bracketed URL form: [::1] passes, a bare ::1 falls to the IPv4
  // parse and fails.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    in6_addr a6{};
    return inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

Status check_clear_text_allowed(std::string_view url, std::string_view what) {
  auto parts = http::split_url(url);
  if (!parts.ok()) return parts.take_error().context(std::string(what) + " is not a URL");
  // Schemes other than http are the HTTP client's to refuse.
  if (parts->scheme != "http" || is_loopback_host(parts->host)) return {};
  return Error(std::string(what) + " " + redact_url(url) +
               " uses plain http to another machine; use https (http is only for 127.0.0.0/8, ::1 and localhost)");
}

Status check_resource_url(std::string_view endpoint, std::string_view resource) {
  auto from = http::split_url(endpoint);
  auto to = http::split_url(resource);
  // This also refuses https to http on a loopback host, which the check below would let through.
  // An unparsable resource is left to that check to report.
  if (from.ok() && to.ok() && from->scheme == "https" && to->scheme != "https") {
    return Error("WHIP Location " + redact_url(resource) + " downgrades https to " + to->scheme + "; refused");
  }
  return check_clear_text_allowed(resource, "WHIP Location");
}

}  // namespace trellicast
