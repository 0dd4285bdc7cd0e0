/*
 * Runs single blocking HTTP transfers on libcurl's easy interface and parses, resolves and splits
 * URLs with curl's URL API. A transfer gets a fresh handle, and curl calls back into the body,
 * progress and header functions while it runs; they share one Response and stop the transfer
 * through their return values. Once curl returns, its result code is folded into that same
 * Response, so a caller reads flags and text and catches nothing. The URL functions reject text
 * with an embedded NUL, let curl parse it and hand back copies. Whatever uses a curl handle first
 * passes through the one-time global setup.
 */
#include "common/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "common/handle.h"

namespace trellicast::http {
namespace {

using CurlPtr = Handle<CURL, curl_easy_cleanup>;
using CurlUrlPtr = Handle<CURLU, curl_url_cleanup>;
using CurlListPtr = Handle<curl_slist, curl_slist_free_all>;
using CurlStr = Handle<char, curl_free>;

// Concurrent first callers wait here until the one global initialisation has ended, so no handle
// is created halfway through it. Later calls cost only a flag check.
void ensure_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Touches A to Z only and ignores the locale, so header names compare the same everywhere: 'C' is
// 67 - 65 + 97 = 99, 'c'.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal is given no end for b and would read past a
  // shorter one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// What the body and progress callbacks see of a running transfer. The pointers are borrowed from
// perform's frame, which outlives the transfer because curl_easy_perform blocks. The sink pointer
// is always set, but the function behind it may be empty; received counts kept bytes only.
struct Transfer {
  const Request* request;
  const BodySink* sink;
  Response* response;
  uint64_t received = 0;
};

// Keeps what still fits under the cap and ends the transfer by reporting fewer bytes than were
// offered. With a cap of 100, 90 received and a chunk of 30, keep is 10, truncated is set and 10
// is returned instead of 30. A body of exactly 100 bytes passes untouched. A cap of 0 means no
// limit.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const uint64_t cap = t->request->max_body_bytes;
  size_t keep = len;
  if (cap != 0 && t->received + len > cap) {
    // Cannot wrap: received grows by keep alone, so it never passes the cap.
    keep = static_cast<size_t>(cap - t->received);
    t->response->truncated = true;
  }
  t->received += keep;
  if (*t->sink) {
    // When nothing fits any more the sink is not called with an empty chunk; the short return
    // below still ends the transfer.
    if (keep > 0 && !(*t->sink)(reinterpret_cast<const uint8_t*>(data), keep)) {
      t->response->aborted = true;
      return 0;
    }
  } else {
    t->response->body.append(data, keep);
  }
  return keep == len ? len : 0;  // short: curl ends the transfer
}

// Curl's counts are signed, so they are clamped at 0 before the conversion to unsigned. A non-zero
// return makes curl abort. The progress function is called unchecked, which is why perform
// installs this callback only when one is set.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const bool go_on = t->request->progress(static_cast<uint64_t>(std::max<curl_off_t>(dltotal, 0)),
                                          static_cast<uint64_t>(std::max<curl_off_t>(dlnow, 0)));
  if (!go_on) t->response->aborted = true;
  return go_on ? 0 : 1;
}

// Called once per header line, for each response in a redirect chain. Each path returns the full
// length, since anything else would make curl fail the transfer. The data is not NUL-terminated,
// hence the view with an explicit length.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    r->location.reset();  // a new response (after a redirect or 1xx) starts afresh
    r->links.clear();
    return size * n;
  }
  const size_t colon = line.find(':');
  // The blank line that ends a header block has no colon and lands here.
  if (colon == std::string_view::npos) return size * n;
  const std::string_view name = line.substr(0, colon);
  // The first Location wins; a repeated one is ignored until a new status line resets it.
  const bool location = !r->location && iequals(name, "location");
  const bool link = iequals(name, "link") && r->links.size() < kMaxLinkHeaders;
  if (!location && !link) return size * n;
  std::string_view value = line.substr(colon + 1);
  auto ows = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && ows(value.front())) value.remove_prefix(1);
  while (!value.empty() && ows(value.back())) value.remove_suffix(1);
  if (location) r->location = std::string(value);
  else r->links.emplace_back(value);
  return size * n;
}

std::string failure_text(CURLcode rc, const char* errbuf) {
  std::string msg = curl_easy_strerror(rc);
  if (errbuf != nullptr && *errbuf != '\0') msg += std::string(" (") + errbuf + ")";
  return msg;
}

Result<std::string> url_text(CURLU* u) {
  char* raw = nullptr;
  CURLUcode rc = curl_url_get(u, CURLUPART_URL, &raw, 0);
  // Takes ownership before the result is checked, so the string is freed on either return; the
  // caller gets a copy.
  CurlStr s(raw);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  return std::string(raw);
}

// The URL API wants NUL-terminated text; an embedded NUL is no URL.
Result<std::string> c_string(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return Error("URL contains a NUL byte");
  return std::string(text);
}

}  // namespace

Response perform(const Request& req, const BodySink& sink) {
  ensure_init();
  Response resp;
  if (req.url.find('\0') != std::string::npos) {
    resp.failure = "URL contains a NUL byte";
    return resp;
  }
  CurlPtr easy(curl_easy_init());
  if (!easy) {
    resp.failure = "failed to create the HTTP client";
    return resp;
  }
  curl_slist* raw_headers = nullptr;
  for (const std::string& h : req.headers) raw_headers = curl_slist_append(raw_headers, h.c_str());
  // A header name with nothing after the colon tells curl to leave out the one it would add
  // itself.
  raw_headers = curl_slist_append(raw_headers, "Expect:");  // no 100-continue round trip
  CurlListPtr headers(raw_headers);

  Transfer t{&req, &sink, &resp};
  // Starts out empty so that failure_text can tell whether curl wrote any detail.
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, req.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, req.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from using signals for its timeouts, which would affect the whole process when
  // transfers run on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (!req.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, req.user_agent.c_str());
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Curl keeps this pointer without copying, so the caller's body must stay alive until perform
    // returns. The explicit size below lets the body contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (req.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (req.total_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout.count()));
  if (req.low_speed_time.count() > 0) {
    // A limit of 0 would switch curl's check off, so a low-speed time given without a byte count
    // still catches a fully stalled transfer.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, req.low_speed_bytes));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.low_speed_time.count()));
  }
  // Acts on the announced length; on_body enforces the same cap on the bytes that arrive, which
  // also covers responses that announce none.
  if (req.max_body_bytes != 0)
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body_bytes));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (req.progress) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp);

  const CURLcode rc = curl_easy_perform(c);
  // Read even after a failure: a status next to a failure text means the headers came but the
  // transfer did not finish.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  if (rc == CURLE_FILESIZE_EXCEEDED) resp.truncated = true;  // announced too large: nothing read
  // A cut-off or aborted body ends up here too, because curl reports the callback's refusal as an
  // error. An HTTP status such as 404 does not: it counts as a completed transfer.
  if (rc != CURLE_OK) {
    resp.failure = failure_text(rc, errbuf);
    resp.body_broken = resp.status != 0 && (rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE ||
                                            rc == CURLE_BAD_CONTENT_ENCODING);
  }
  return resp;
}

std::string status_text(long code) {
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
  // A code not in the table is given as the bare number, so 299 becomes "299".
  for (const auto& [c, phrase] : kPhrases)
    if (c == code) return std::to_string(code) + " " + phrase;
  return std::to_string(code);
}

Result<std::string> parse_absolute_url(std::string_view text) {
  ensure_init();
  auto s = c_string(text);
  if (!s.ok()) return s.take_error();
  CurlUrlPtr u(curl_url());
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s->c_str(), 0);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  return url_text(u.get());
}

Result<std::string> resolve_url_reference(std::string_view base, std::string_view reference) {
  ensure_init();
  auto b = c_string(base);
  auto r = c_string(reference);
  if (!b.ok()) return b.take_error();
  if (!r.ok()) return r.take_error();
  CurlUrlPtr u(curl_url());
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, b->c_str(), 0);
  // Setting a URL on a handle that already holds one resolves it against the first: base path /x/y
  // with reference z gives /x/z, while an absolute reference replaces the base.
  if (rc == CURLUE_OK) rc = curl_url_set(u.get(), CURLUPART_URL, r->c_str(), 0);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  return url_text(u.get());
}

Result<UrlParts> split_url(std::string_view text) {
  ensure_init();
  auto s = c_string(text);
  if (!s.ok()) return s.take_error();
  CurlUrlPtr u(curl_url());
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s->c_str(), 0);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  // A part the URL lacks answers an error; it then stays empty.
  auto part = [&](CURLUPart which, std::string& out) {
    char* raw = nullptr;
    CURLUcode got = curl_url_get(u.get(), which, &raw, 0);
    CurlStr owned(raw);
    if (got == CURLUE_OK && raw != nullptr) out = raw;
    return got == CURLUE_OK;
  };
  UrlParts p;
  std::string ignored;
  part(CURLUPART_SCHEME, p.scheme);
  part(CURLUPART_HOST, p.host);
  part(CURLUPART_PORT, p.port);
  part(CURLUPART_PATH, p.path);
  // Only the presence of a query or fragment is reported; its text is discarded.
  p.has_query = part(CURLUPART_QUERY, ignored);
  p.has_fragment = part(CURLUPART_FRAGMENT, ignored);
  if (p.path.empty()) p.path = "/";
  return p;
}

}  // namespace trellicast::http
