/*
 * Checks that http_get ends with an error when a server announces too much, sends too much or
 * stops sending. The server sends fixed bytes and then stalls, so the client has to end the
 * transfer by itself.
 */
#include "updater/fetch.h"

#include <gtest/gtest.h>

#include "support/raw_http_server.h"

namespace trellicast::updater {
namespace {

using tc_test::RawHttpServer;
using namespace std::chrono_literals;

FetchOptions local() {
  FetchOptions opts;
  opts.allow_http = true;
  return opts;
}

// A package download that never ends, or crawls, must end with an error.
TEST(Fetch, OversizeAndStalledDownloadsFail) {
  struct Case {
    const char* name;
    std::string sent;  // then the server stalls
    uint64_t max_bytes;  // 0: the default cap
    std::string want;    // part of the error
  } cases[] = {
      {"announced beyond the default cap",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxFetchBytes + 1) + "\r\n\r\nPK", 0,
       "is larger than " + std::to_string(kMaxFetchBytes) + " bytes"},
      {"a body that runs past the cap", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(5000, 'z'),
       1000, "is larger than 1000 bytes"},
      {"a body that stops coming", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nPK", 0,
       "request to "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The true is hang: the connection stays open, so even the reply with "Connection: close" does
    // not end by the server closing it.
    RawHttpServer server([&](const RawHttpServer::Request&) { return RawHttpServer::Response{c.sent, true}; });
    FetchOptions opts = local();
    if (c.max_bytes != 0) opts.max_bytes = c.max_bytes;
    opts.low_speed_time = 2s;  // the default's 30 s, shortened
    size_t received = 0;
    const auto t0 = std::chrono::steady_clock::now();
    auto resp = http_get(server.url("/pkg.tar.gz"), opts, [&](const uint8_t*, size_t n) {
      received += n;
      return true;
    });
    ASSERT_FALSE(resp.ok());
    EXPECT_NE(resp.error().render().find(c.want), std::string::npos) << resp.error().render();
    // The cap also limits what the callback gets: at most 1000 of the 5000 bytes in the second
    // case.
    EXPECT_LE(received, opts.max_bytes);
    // Above the 2 s set here but below the default 30 s, so ignoring low_speed_time would fail the
    // stalled case.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  }
}

}  // namespace
}  // namespace trellicast::updater
