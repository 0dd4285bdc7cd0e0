/*
 * Starts a local ingest server as a child process, talks to it over HTTP and checks the sessions
 * it reports. The constructor reads the server's address from its output, and the other methods
 * build their request URLs from that. Stats come back as JSON, the newest session is taken from
 * them, and the expectation helpers judge such a session entry with gtest. Each request uses its
 * own curl handle, so the requests share only libcurl's one-time global setup.
 */
#include "support/ingest.h"

#include "support/local_servers.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace tc_test {
namespace {

// Must return the full byte count: libcurl takes any other number as a write error and aborts the
// transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line. The status line has no colon and is skipped; a repeated
// name keeps its last value. "Location: /whip/a\r\n" is stored as "location" with the value
// "/whip/a".
size_t on_header(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
  }
  return size * n;
}

}  // namespace

HttpResponse http_request(const std::string& method, const std::string& url, const std::string& body,
                          const std::vector<std::string>& headers, std::chrono::milliseconds timeout) {
  // The global setup must run once before any handle is made, also when several threads send their
  // first request together.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpResponse out;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    out.error = "curl_easy_init failed";
    return out;
  }
  curl_slist* list = nullptr;
  for (auto& h : headers) list = curl_slist_append(list, h.c_str());
  // libcurl keeps only the pointer to this list, so the list has to live until the transfer is
  // over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned(list, curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CUSTOMREQUEST changes only the method word. Setting the fields, even with size 0, makes
  // libcurl send a request with a body length, so an empty POST is still a proper POST. The bytes
  // are not copied; `body` outlives the transfer.
  if (method == "POST" || method == "PUT" || method == "PATCH" || !body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for its time-outs, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
  CURLcode rc = curl_easy_perform(c);
  // On a transport failure status stays 0, but body and headers may already hold part of a
  // response.
  if (rc != CURLE_OK) {
    out.error = curl_easy_strerror(rc);
    return out;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

std::string resolve_location(const std::string& base_url, const std::string& location) {
  if (location.rfind("http://", 0) == 0 || location.rfind("https://", 0) == 0) return location;
  return base_url + location;
}

IngestServer::IngestServer(std::vector<std::string> extra_args) : IngestServer(std::move(extra_args), {}) {}

// The command line is the launcher, then the configured argv, then the extra arguments, so a
// launcher can wrap the whole command. A throw in here destroys proc_, which stops the child.
IngestServer::IngestServer(std::vector<std::string> extra_args, std::vector<std::string> launcher) {
  const auto& spec = local_server("ingest");
  const Vars vars{{"root", TC_SOURCE_DIR}, {"host", "127.0.0.1"}};
  const auto ready_line = spec.at("ready_line").get<std::string>();
  ChildProcess::Options opts;
  opts.argv = std::move(launcher);
  auto argv = fill_list(spec.at("argv"), vars);
  opts.argv.insert(opts.argv.end(), argv.begin(), argv.end());
  opts.argv.insert(opts.argv.end(), extra_args.begin(), extra_args.end());
  opts.env = fill_env(spec.at("env"), vars);
  proc_ = std::make_unique<ChildProcess>(std::move(opts));
  if (!proc_->wait_for_output(ready_line, start_timeout(spec))) {
    throw std::runtime_error("whip-ingest did not start:\n" + proc_->output());
  }
  std::string out = proc_->output();
  // The URL is whatever follows the ready text on the same line.
  auto at = out.find(ready_line) + ready_line.size();
  auto end = out.find_first_of("\r\n", at);
  whip_url_ = out.substr(at, end - at);
  auto scheme_end = whip_url_.find("://") + 3;
  auto path_at = whip_url_.find('/', scheme_end);
  base_url_ = whip_url_.substr(0, path_at);
  port_ = std::stoi(base_url_.substr(base_url_.rfind(':') + 1));
}

IngestServer::~IngestServer() = default;

int IngestServer::stop() {
  return proc_->stop();
}

nlohmann::json IngestServer::stats() const {
  auto r = http_request("GET", base_url_ + "/stats");
  // Covers transport failures too, since they leave status at 0.
  if (r.status != 200) throw std::runtime_error("GET /stats failed: " + r.error + " " + r.body);
  return nlohmann::json::parse(r.body);
}

nlohmann::json IngestServer::last_session() const {
  auto s = stats();
  if (s["sessions"].empty()) return nullptr;
  return s["sessions"].back();
}

bool IngestServer::request_keyframe(const std::string& kind) const {
  auto session = last_session();
  if (session.is_null()) return false;
  // The part after the base, such as "/whip", so a different ingest path carries over into the
  // keyframe URL.
  auto path = whip_url_.substr(base_url_.size());
  auto r = http_request("POST",
                        base_url_ + path + "/" + session["id"].get<std::string>() + "/keyframe?kind=" + kind);
  return r.status == 200;
}

void expect_followed_sizes(const std::string& out, const nlohmann::json& s, const std::vector<SizeChange>& changes) {
  for (const SizeChange& c : changes) {
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    const std::string line = "monitor changed: capture " + size + " -> encoded " + size;
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // A resize is no outage: no restart, no stall warning.
  EXPECT_EQ(out.find("auto-restarting"), std::string::npos) << out;
  EXPECT_EQ(out.find("capture-stall"), std::string::npos) << out;
  // Returns from this function on failure; value() on a null session would throw.
  ASSERT_FALSE(s.is_null());

  const nlohmann::json sizes = s.value("sizes", nlohmann::json::array());
  for (const SizeChange& c : changes) {
    const nlohmann::json* seen = nullptr;
    for (const auto& e : sizes) {
      // An entry is time, width, height and keyframe flag. The time check matters when a size
      // comes back: with 1280x720 set at 10 s and again at 30 s, a picture from 10.2 s must not
      // count for the second change.
      if (e[0].get<double>() >= c.at && e[1] == c.width && e[2] == c.height) {
        seen = &e;
        break;
      }
    }
    if (seen == nullptr) {
      ADD_FAILURE() << "no picture of " << c.width << "x" << c.height << " after its change\n" << sizes.dump();
      continue;
    }
    const double delay_ms = ((*seen)[0].get<double>() - c.at) * 1000.0;
    std::printf("new size decoded %.0f ms after its change\n", delay_ms);
    EXPECT_TRUE((*seen)[3].get<bool>()) << "the first picture of a new size is a keyframe\n" << sizes.dump();
    EXPECT_LT(delay_ms, 500.0) << c.width << "x" << c.height << "\n" << sizes.dump();
  }
  const nlohmann::json arrivals = s.value("frame_arrivals", nlohmann::json::array());
  EXPECT_GT(arrivals.size(), 100u) << s.dump(2);
  double worst = 0;
  // Starting at 1 compares each arrival with the one before it and skips the loop for an empty
  // list.
  for (size_t i = 1; i < arrivals.size(); ++i)
    worst = std::max(worst, arrivals[i][1].get<double>() - arrivals[i - 1][1].get<double>());
  EXPECT_LT(worst, 1.0) << "the picture froze";
  std::printf("longest wait for a picture: %.0f ms\n", worst * 1000.0);
  if (!changes.empty()) {
    EXPECT_EQ(s.value("width", 0), changes.back().width);
    EXPECT_EQ(s.value("height", 0), changes.back().height);
  }
  // The default of -1 makes a missing counter fail instead of passing as zero errors.
  EXPECT_EQ(s.value("decode_errors_after_first_frame", -1), 0) << s.dump(2);
}

void expect_streamed_well(const nlohmann::json& s, int width, int height) {
  ASSERT_FALSE(s.is_null());
  EXPECT_EQ(s.value("width", 0), width) << s.dump(2);
  EXPECT_EQ(s.value("height", 0), height) << s.dump(2);
  // The first keyframe can go out before the transport is up (then the ingest
  // asks for another); once a picture is showing, every frame decodes.
  EXPECT_EQ(s.value("decode_errors_after_first_frame", -1), 0) << s.dump(2);
  EXPECT_TRUE(s.value("delete_received", false)) << s.dump(2);
  EXPECT_GT(s.value("audio_frames_decoded", 0), 100) << s.dump(2);
  const double first = s.value("first_frame_time", 0.0), last = s.value("last_frame_time", 0.0);
  const int frames = s.value("video_frames_decoded", 0);
  // Guards the division below, and also stops a session without frame times, where both default to
  // 0. With 600 frames from 100 s to 110 s the rate is 60.
  ASSERT_GT(last, first) << s.dump(2);
  // 60 fps paced; 58-62 measured with four streams at once on a loaded machine.
  EXPECT_GT(frames / (last - first), 50.0) << s.dump(2);
}

}  // namespace tc_test
