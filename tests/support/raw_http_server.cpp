/*
 * Accepts connections on a loopback port and gives each its own thread, which reads one request,
 * records it, calls the handler and writes the reply's bytes unchanged. The handler runs without
 * the lock, possibly on several threads at once, so it may call requests() but must guard any
 * state of its own. Sockets of replies marked `hang` stay open until the destructor closes them.
 */
#include "support/raw_http_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace tc_test {
namespace {

std::string lower(std::string s) {
  // Taking unsigned char matters: tolower() is undefined for negative values other than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::string RawHttpServer::Request::header(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return "";
}

RawHttpServer::RawHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 16) != 0)
    throw std::runtime_error("RawHttpServer: cannot listen");
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

RawHttpServer::~RawHttpServer() {
  // The order matters: after the acceptor has joined, workers_ can no longer grow, and after the
  // workers have joined nothing adds to hung_. A worker still reading holds this up until its
  // client sends the rest or closes.
  stopping_ = true;
  acceptor_.join();
  for (auto& t : workers_) t.join();
  std::lock_guard lock(mu_);
  for (int fd : hung_) ::close(fd);
  ::close(listen_fd_);
}

std::string RawHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<RawHttpServer::Request> RawHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

RawHttpServer::Response RawHttpServer::reply(const std::string& status, const std::string& headers,
                                             const std::string& body) {
  // `headers` must be empty or whole lines each ending in \r\n, since Content-Length follows
  // directly. A body of "ok" gives a length of 2.
  return {"HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n" + body,
          false};
}

void RawHttpServer::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long the loop takes to notice stopping_.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    workers_.emplace_back([this, fd] { handle(fd); });
  }
}

void RawHttpServer::handle(int fd) {
  std::string buf;
  char chunk[4096];
  size_t header_end;
  while ((header_end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    buf.append(chunk, n);
  }
  Request req;
  std::string head = buf.substr(0, header_end);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
  req.method = request_line.substr(0, sp1);
  // The target lies between the first and last space: "GET /a HTTP/1.1" gives "/a".
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Without header lines this starts at the end, and the loop is skipped.
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  size_t content_length = 0;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon), value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (lower(name) == "content-length") content_length = std::stoul(value);
      req.headers.emplace_back(name, value);
    }
    pos = e + 2;
  }
  // The reads above may have taken in part of the body already; only the rest is still to be
  // received.
  req.body = buf.substr(header_end + 4);
  while (req.body.size() < content_length) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    req.body.append(chunk, n);
  }
  {
    // Recorded before the handler runs, so a client that has its reply will find the request in
    // requests().
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  Response resp = handler_(req);
  size_t sent = 0;
  while (sent < resp.raw.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = send(fd, resp.raw.data() + sent, resp.raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += n;
  }
  if (resp.hang) {
    std::lock_guard lock(mu_);
    hung_.push_back(fd);  // closed when the server goes
    return;
  }
  // Ends the sending side only: the client sees the end of the reply while this side can still
  // read.
  shutdown(fd, SHUT_WR);
  // Drain until the client closes, so it never sees a reset.
  while (recv(fd, chunk, sizeof chunk, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace tc_test
