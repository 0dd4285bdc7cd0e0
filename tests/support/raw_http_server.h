#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 that answers with exact bytes, so tests
// control every header (also malformed ones) and can make it hang.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tc_test {

class RawHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string body;
    std::string header(const std::string& name) const;         // case-insensitive; "" if absent
  };
  struct Response {
    std::string raw;    // status line, headers and body, sent verbatim
    bool hang = false;  // send `raw` (may be empty), then stall with the connection open
  };
  using Handler = std::function<Response(const Request&)>;

  explicit RawHttpServer(Handler handler);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  std::vector<Request> requests() const;

  // "HTTP/1.1 <status>\r\n<headers>Content-Length: N\r\n\r\n<body>"
  static Response reply(const std::string& status, const std::string& headers, const std::string& body);

 private:
  void serve();
  void handle(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<int> hung_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tc_test
