#pragma once
// The local WHIP ingest (tools/whip-ingest) as a test fixture, and a small
// HTTP client for talking to it and to other local servers.

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.h"

namespace tc_test {

struct HttpResponse {
  long status = 0;                             // 0: no response (see error)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;  // transport failure
};

// One request with libcurl. `headers` are "Name: value" lines.
HttpResponse http_request(const std::string& method, const std::string& url, const std::string& body = {},
                          const std::vector<std::string>& headers = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Starts the ingest on 127.0.0.1 and a free port (it picks one itself and
// says which), waits until it listens, stops it in the destructor.
//   IngestServer ingest;                        // a normal ingest
//   IngestServer faulty({"--status", "403", "--body", "forbidden"});
// What a session that streamed well shows at the ingest (gtest expectations):
// the picture's size, every frame decoded once a picture shows, the DELETE at
// the end, sound, and pictures at more than 20 a second (loose: a loaded test
// machine; the benchmark measures the rate).
void expect_streamed_well(const nlohmann::json& session, int width, int height);

// A change of the published screen's size, at `at` (Unix seconds, taken just before it).
struct SizeChange {
  double at = 0;
  int width = 0;
  int height = 0;
};
// What a publisher and its session (of an ingest run with --timestamps) that followed those
// changes show: the publisher took up each size in place (no restart, no stall warning); each
// new size decoded, opened by a keyframe, within half a second of its change; no wait of over
// a second for a picture at any time; the last size at the end. Prints how long after each
// change its first picture was decoded.
void expect_followed_sizes(const std::string& publisher_output, const nlohmann::json& session,
                           const std::vector<SizeChange>& changes);

class IngestServer {
 public:
  explicit IngestServer(std::vector<std::string> extra_args = {});
  // `launcher` goes before the interpreter, e.g. {"ip", "netns", "exec", "ns1"}.
  IngestServer(std::vector<std::string> extra_args, std::vector<std::string> launcher);
  ~IngestServer();
  IngestServer(const IngestServer&) = delete;
  IngestServer& operator=(const IngestServer&) = delete;

  // http://127.0.0.1:PORT
  const std::string& base_url() const { return base_url_; }
  // http://127.0.0.1:PORT/whip (or the --path given)
  const std::string& whip_url() const { return whip_url_; }
  int port() const { return port_; }

  // GET /stats: {"posts": n, "deletes": n, "sessions": [ {...}, ... ]}.
  nlohmann::json stats() const;
  // The newest session's entry of stats(), or null when there is none.
  nlohmann::json last_session() const;
  // Asks the publisher of the newest session for a keyframe ("pli" or "fir").
  // True when the ingest sent the request.
  bool request_keyframe(const std::string& kind = "pli") const;

  ChildProcess& process() { return *proc_; }
  std::string output() const { return proc_->output(); }
  // SIGTERM and wait; the exit status.
  int stop();

 private:
  std::unique_ptr<ChildProcess> proc_;
  std::string base_url_;
  std::string whip_url_;
  int port_ = 0;
};

// The absolute URL of a Location value of the ingest (it answers with paths).
std::string resolve_location(const std::string& base_url, const std::string& location);

}  // namespace tc_test
