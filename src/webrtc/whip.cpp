#include "webrtc/whip.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/log.h"

namespace trellicast {

// ---- offer rewriting -------------------------------------------------------

namespace {

constexpr std::string_view kOpusParams[] = {
    "stereo=1",       "sprop-stereo=1", "maxaveragebitrate=256000", "maxplaybackrate=48000",
    "useinbandfec=1", "usedtx=0",       "cbr=1",
};

std::string to_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view key_of(std::string_view piece) { return piece.substr(0, piece.find('=')); }

}  // namespace

std::string munge_offer_sdp(std::string_view offer) {
  // CR LF → LF, then a lone CR → LF; split at LF keeping empty lines.
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < offer.size(); ++i) {
    char c = offer[i];
    if (c == '\r') {
      if (i + 1 < offer.size() && offer[i + 1] == '\n') ++i;
      lines.emplace_back();
    } else if (c == '\n') {
      lines.emplace_back();
    } else {
      lines.back().push_back(c);
    }
  }

  bool in_audio = false;
  std::optional<std::string> opus_pt;
  std::optional<size_t> fmtp_index;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.starts_with("m=")) {
      in_audio = line.starts_with("m=audio");
      opus_pt.reset();
      continue;
    }
    if (!in_audio) continue;
    constexpr std::string_view kRtpmap = "a=rtpmap:";
    if (line.starts_with(kRtpmap) && to_lower(line).find("opus/48000") != std::string::npos) {
      size_t end = kRtpmap.size();
      while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
      if (end > kRtpmap.size()) opus_pt = std::string(line.substr(kRtpmap.size(), end - kRtpmap.size()));
    }
    if (opus_pt && line.starts_with("a=fmtp:" + *opus_pt + " ")) fmtp_index = i;
  }

  if (fmtp_index) {
    std::string& line = lines[*fmtp_index];
    std::string_view params = std::string_view(line).substr(line.find(' ') + 1);
    std::vector<std::string> keys;
    for (size_t start = 0;;) {
      size_t semi = params.find(';', start);
      keys.emplace_back(key_of(params.substr(start, semi == std::string_view::npos ? semi : semi - start)));
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
    std::string extra;
    for (std::string_view p : kOpusParams) {
      if (std::find(keys.begin(), keys.end(), key_of(p)) == keys.end()) extra.append(";").append(p);
    }
    line += extra;
  }

  std::string out;
  out.reserve(offer.size() + 160);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += lines[i];
  }
  return out;
}

// ---- text helpers ----------------------------------------------------------

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = i + 1;
    int got = 0;
    while (got < need && j < n) {
      auto c = static_cast<unsigned char>(s[j]);
      if (c < lo || c > hi) break;
      lo = 0x80, hi = 0xBF;
      ++j, ++got;
    }
    if (got == need) {
      out.append(s.substr(i, j - i));
    } else {
      out += kReplacement;  // one replacement per maximal invalid subpart
    }
    i = j;
  }
  return out;
}

std::string http_status_text(long code) {
  static const std::pair<long, const char*> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [c, phrase] : kPhrases)
    if (c == code) return std::to_string(code) + " " + phrase;
  return std::to_string(code);
}

// ---- URLs and curl ---------------------------------------------------------

namespace {

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(char* s) const { curl_free(s); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using CurlUrlPtr = std::unique_ptr<CURLU, CurlDeleter>;
using CurlListPtr = std::unique_ptr<curl_slist, CurlDeleter>;
using CurlStr = std::unique_ptr<char, CurlDeleter>;

Result<std::string> url_text(CURLU* u) {
  char* raw = nullptr;
  CURLUcode rc = curl_url_get(u, CURLUPART_URL, &raw, 0);
  CurlStr s(raw);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  return std::string(raw);
}

// The URL API wants NUL-terminated text; an embedded NUL is no URL.
Result<std::string> c_string(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return Error("URL contains a NUL byte");
  return std::string(text);
}

Error curl_error(CURLcode rc, const char* errbuf) {
  std::string msg = curl_easy_strerror(rc);
  if (errbuf != nullptr && *errbuf != '\0') msg += std::string(" (") + errbuf + ")";
  return Error(std::move(msg));
}

// Only http and https are ever spoken: the URLs come from outside.
void restrict_protocols(CURL* c) {
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
}

size_t append_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }

struct Headers {
  std::optional<std::string> location;
};

size_t collect_header(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Headers*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    h->location.reset();  // a new response (after 100 Continue, say) starts afresh
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  if (to_lower(line.substr(0, colon)) != "location" || h->location) return size * n;
  std::string_view value = line.substr(colon + 1);
  auto ows = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && ows(value.front())) value.remove_prefix(1);
  while (!value.empty() && ows(value.back())) value.remove_suffix(1);
  h->location = std::string(value);
  return size * n;
}

bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

}  // namespace

Result<std::string> parse_absolute_url(std::string_view text) {
  ensure_curl();
  auto s = c_string(text);
  if (!s.ok()) return s.take_error();
  CurlUrlPtr u(curl_url());
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s->c_str(), 0);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  return url_text(u.get());
}

Result<std::string> resolve_url_reference(std::string_view base, std::string_view reference) {
  ensure_curl();
  auto b = c_string(base);
  auto r = c_string(reference);
  if (!b.ok()) return b.take_error();
  if (!r.ok()) return r.take_error();
  CurlUrlPtr u(curl_url());
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, b->c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(u.get(), CURLUPART_URL, r->c_str(), 0);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  return url_text(u.get());
}

Result<WhipAnswer> post_offer(std::string_view whip_url, std::string_view offer_sdp,
                              std::chrono::milliseconds timeout) {
  ensure_curl();
  CurlPtr c(curl_easy_init());
  if (!c) return Error("failed to create the HTTP client");
  auto url = c_string(whip_url);
  if (!url.ok()) return url.take_error().context("WHIP POST offer failed");

  // Exactly Content-Type and Accept; "Expect:" suppresses curl's 100-continue.
  curl_slist* raw = curl_slist_append(nullptr, "Content-Type: application/sdp");
  raw = curl_slist_append(raw, "Accept: application/sdp");
  raw = curl_slist_append(raw, "Expect:");
  CurlListPtr headers(raw);

  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string body;
  Headers resp_headers;
  CURL* h = c.get();
  restrict_protocols(h);
  curl_easy_setopt(h, CURLOPT_URL, url->c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, offer_sdp.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(offer_sdp.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp_headers);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    // A response whose body broke off still counts as answered, with an empty body.
    bool answered = status != 0 && (rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE ||
                                    rc == CURLE_BAD_CONTENT_ENCODING);
    if (!answered) return curl_error(rc, errbuf).context("WHIP POST offer failed");
    body.clear();
  }

  std::string text = utf8_lossy(body);
  if (status < 200 || status > 299) {
    return Error("WHIP POST offer status " + http_status_text(status) + ": " + text);
  }
  if (!resp_headers.location) return Error("WHIP POST missing Location header");
  if (!visible_ascii(*resp_headers.location)) return Error("failed to convert header to a str");
  auto resolved = resolve_url_reference(whip_url, *resp_headers.location);
  if (!resolved.ok()) return resolved.take_error().context("bad Location URL");
  return WhipAnswer{std::move(resolved).value(), std::move(text)};
}

Status delete_resource(std::string_view resource_url) {
  ensure_curl();
  CurlPtr c(curl_easy_init());
  if (!c) return Error("failed to create the HTTP client");
  auto url = c_string(resource_url);
  if (!url.ok()) return url.take_error();
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = c.get();
  restrict_protocols(h);
  curl_easy_setopt(h, CURLOPT_URL, url->c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK && status == 0) return curl_error(rc, errbuf);
  if (status < 200 || status > 299) {
    log::get(log::kWebrtc)->warn("WHIP DELETE non-success status {}", http_status_text(status));
  }
  return {};
}

}  // namespace trellicast
