/*
 * Checks URL parsing and reference resolution on plain strings, then sends requests to a local raw
 * server to check the limit on response bodies.
 */
#include "common/http.h"

#include <gtest/gtest.h>

#include <string>

#include "support/raw_http_server.h"

namespace trellicast {
namespace {

using tc_test::RawHttpServer;
using namespace std::chrono_literals;

TEST(Urls, AbsoluteOnly) {
  EXPECT_TRUE(http::parse_absolute_url("https://ingest.example.com/whip/abc").ok());
  // Parsing also normalises: the scheme is lowercased, the default port 80 is dropped and /a/../b
  // folds to /b.
  EXPECT_EQ(*http::parse_absolute_url("HTTP://example.com:80/a/../b"), "http://example.com:80/b");
  for (const char* bad : {"", "not a url", "/relative/path", "example.com/whip", "http://"}) {
    EXPECT_FALSE(http::parse_absolute_url(bad).ok()) << bad;
  }
  // The reference climbs from the base's directory /x/, which gives /z, and the base's query is
  // lost.
  EXPECT_EQ(*http::resolve_url_reference("http://a.test:8080/x/y?q", "../z"), "http://a.test:8080/z");
  EXPECT_EQ(*http::resolve_url_reference("http://a.test:8080/x/y", "//b.test/r"), "http://b.test/r");
}

TEST(Http, EveryBodyIsCappedAndAnAnnouncedOversizeIsRefusedUnread) {
  const std::string big(200 * 1024, 'x');
  struct Case {
    const char* name;
    RawHttpServer::Response response;
    size_t want_body;
  } cases[] = {
      {"within the cap", RawHttpServer::reply("200 OK", "", std::string(1000, 'x')), 1000},
      {"over the cap, length announced", RawHttpServer::reply("200 OK", "", big), 0},
      {"over the cap, read to the end of the connection",
       RawHttpServer::Response{"HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n" + big, false},
       64 * 1024},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server([&](const RawHttpServer::Request&) { return c.response; });
    http::Request req;
    req.url = server.url("/x");
    req.max_body_bytes = 64 * 1024;
    http::Response resp = http::perform(req);
    EXPECT_EQ(resp.body.size(), c.want_body);
    // Only the 1000-byte body fits the cap of 65536. An announced length of 204800 leaves the body
    // empty, while the unannounced one is cut at the cap; both count as truncated and still
    // deliver their status.
    EXPECT_EQ(resp.truncated, c.want_body != 1000);
    EXPECT_NE(resp.status, 0);
  }
}

}  // namespace
}  // namespace trellicast
