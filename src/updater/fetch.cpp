#include "updater/fetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace trellicast::updater {
namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const FetchOptions* opts;
  BodySink* sink;
  std::string* body;
  uint64_t received = 0;
  bool too_large = false;
  bool aborted = false;
};

size_t on_write(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  t->received += n;
  if (t->opts->max_bytes != 0 && t->received > t->opts->max_bytes) {
    t->too_large = true;
    return 0;
  }
  if (*t->sink) {
    if (!(*t->sink)(reinterpret_cast<const uint8_t*>(ptr), n)) {
      t->aborted = true;
      return 0;
    }
  } else {
    t->body->append(ptr, n);
  }
  return n;
}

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
  global_init();
  EasyPtr easy(curl_easy_init());
  if (!easy) return Error("curl_easy_init failed");
  FetchResponse resp;
  Transfer t{&opts, &sink, &resp.body};
  const char* protocols = opts.allow_http ? "http,https" : "https";
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, opts.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(c);
  if (t.too_large)
    return Error("the response from " + url + " is larger than " + std::to_string(opts.max_bytes) + " bytes");
  if (t.aborted) return Error("the download from " + url + " was aborted");
  if (rc != CURLE_OK)
    return Error(std::string(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)))
        .context("request to " + url + " failed");
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace trellicast::updater
