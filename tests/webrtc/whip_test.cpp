#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/process.h"
#include "support/raw_http_server.h"
#include "webrtc/whip.h"

namespace trellicast {
namespace {

using tc_test::RawHttpServer;
using namespace std::chrono_literals;

const std::string kOffer = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
const std::string kAnswer = "v=0\r\no=ingest 3 4 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

std::string closed_port_url(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(tc_test::free_tcp_port()) + path;
}

TEST(PostOffer, SendsTheOfferAsIsWithExactlyTwoHeadersAndResolvesARelativeLocation) {
  RawHttpServer server([](const RawHttpServer::Request&) {
    return RawHttpServer::reply("201 Created", "Content-Type: application/sdp\r\nLocation: /whip/abc\r\n", kAnswer);
  });
  // Bytes a normaliser might touch: bare LF, trailing spaces, non-ASCII.
  std::string offer = kOffer + "a=x-note:caf\xC3\xA9  \n";
  auto res = post_offer(server.url("/ingest/live?x=1"), offer);
  ASSERT_TRUE(res.ok()) << res.error().render();
  EXPECT_EQ(res->resource_url, server.url("/whip/abc"));
  EXPECT_EQ(res->answer_sdp, kAnswer);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/ingest/live?x=1");
  EXPECT_EQ(r.body, offer);
  EXPECT_EQ(r.header("Content-Type"), "application/sdp");
  EXPECT_EQ(r.header("Accept"), "application/sdp");
  for (auto& [name, value] : r.headers) {
    // Only the two headers of ours plus what HTTP itself needs.
    EXPECT_TRUE(name == "Content-Type" || name == "Accept" || name == "Host" || name == "Content-Length")
        << "unexpected header " << name << ": " << value;
  }
}

// Every Link header of the answer comes back as sent, for the ICE servers in them.
TEST(PostOffer, HandsBackEveryLinkHeaderOfTheAnswer) {
  RawHttpServer server([](const RawHttpServer::Request&) {
    return RawHttpServer::reply("201 Created",
                                "Location: /whip/1\r\nLink: <stun:s.example.net>; rel=\"ice-server\"\r\n"
                                "link:  <turn:t.example.net>; rel=\"ice-server\"; username=\"u\"; credential=\"c\", <x>; rel=y \r\n",
                                kAnswer);
  });
  auto res = post_offer(server.url("/whip"), kOffer);
  ASSERT_TRUE(res.ok()) << res.error().render();
  EXPECT_EQ(res->link_headers,
            (std::vector<std::string>{R"(<stun:s.example.net>; rel="ice-server")",
                                      R"(<turn:t.example.net>; rel="ice-server"; username="u"; credential="c", <x>; rel=y)"}));
}

TEST(PostOffer, AbsoluteLocationOnAnotherHostIsKeptAndAny2xxIsAccepted) {
  RawHttpServer server([](const RawHttpServer::Request&) {
    return RawHttpServer::reply("200 OK", "Location: https://media.example.net:8443/res/1?t=2\r\n", kAnswer);
  });
  auto res = post_offer(server.url("/whip"), kOffer);
  ASSERT_TRUE(res.ok()) << res.error().render();
  EXPECT_EQ(res->resource_url, "https://media.example.net:8443/res/1?t=2");
}

TEST(PostOffer, FailureMessages) {
  struct Case {
    const char* name;
    RawHttpServer::Response response;
    std::string want;  // the whole rendered chain, or its beginning when ending in '*'
  } cases[] = {
      {"non-2xx with body", RawHttpServer::reply("403 Forbidden", "", "forbidden"),
       "WHIP POST offer status 403 Forbidden: forbidden"},
      {"standard reason phrase, not the server's", RawHttpServer::reply("409 Whatever", "", "slot taken"),
       "WHIP POST offer status 409 Conflict: slot taken"},
      {"invalid UTF-8 in the body", RawHttpServer::reply("500 Internal Server Error", "", "bad \xFF\xC3 end"),
       "WHIP POST offer status 500 Internal Server Error: bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"2xx without Location", RawHttpServer::reply("201 Created", "", kAnswer),
       "WHIP POST missing Location header"},
      {"Location with a non-ASCII byte", RawHttpServer::reply("201 Created", "Location: /whip/caf\xC3\xA9\r\n", kAnswer),
       "failed to convert header to a str"},
      {"Location that is no URL", RawHttpServer::reply("201 Created", "Location: http://[::1\r\n", kAnswer),
       "bad Location URL: *"},
  };
  for (auto& c : cases) {
    RawHttpServer server([&](const RawHttpServer::Request&) { return c.response; });
    auto res = post_offer(server.url("/whip"), kOffer);
    ASSERT_FALSE(res.ok()) << c.name;
    std::string got = res.error().render();
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << c.name << ": " << got;
      EXPECT_GT(got.size(), c.want.size()) << c.name << ": the cause is missing";
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(PostOffer, TransportFailuresCarryTheContext) {
  auto refused = post_offer(closed_port_url("/whip"), kOffer);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().render().starts_with("WHIP POST offer failed: ")) << refused.error().render();

  RawHttpServer silent([](const RawHttpServer::Request&) { return RawHttpServer::Response{"", true}; });
  auto t0 = std::chrono::steady_clock::now();
  auto timed_out = post_offer(silent.url("/whip"), kOffer, 300ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().message(), "WHIP POST offer failed");
  EXPECT_NE(timed_out.error().render().find("imeout"), std::string::npos) << timed_out.error().render();
  EXPECT_LT(took, 5s);
}

TEST(PostOffer, OnlyHttpAndHttpsAreSpoken) {
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/whip", "gopher://127.0.0.1/"}) {
    auto res = post_offer(url, kOffer);
    ASSERT_FALSE(res.ok()) << url;
    EXPECT_TRUE(res.error().render().starts_with("WHIP POST offer failed: ")) << res.error().render();
  }
  EXPECT_FALSE(delete_resource("file:///tmp/anything").ok());
}

TEST(DeleteResource, StatusesAndTransportFailures) {
  tc_test::LogCapture logs;
  RawHttpServer server([](const RawHttpServer::Request& r) {
    if (r.target == "/whip/gone") return RawHttpServer::reply("404 Not Found", "", "no such session");
    return RawHttpServer::reply("200 OK", "", "");
  });

  EXPECT_TRUE(delete_resource(server.url("/whip/abc")).ok());
  EXPECT_EQ(logs.count("WHIP DELETE non-success status"), 0u);

  EXPECT_TRUE(delete_resource(server.url("/whip/gone")).ok());
  EXPECT_EQ(logs.matching("WHIP DELETE non-success status"),
            std::vector<std::string>{"WHIP DELETE non-success status 404 Not Found"});

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].header("Authorization"), "");

  EXPECT_FALSE(delete_resource(closed_port_url("/whip/abc")).ok());
}

// A stalled or flooding ingest must not hold up a stop or an error.
TEST(DeleteResource, GivesUpOnAStalledIngest) {
  struct Case {
    const char* name;
    std::string sent;  // then the server stalls
    bool ok;           // an answered DELETE counts as done, even cut short
  } cases[] = {
      {"no answer at all", "", false},
      {"headers, then the body stalls", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server([&](const RawHttpServer::Request&) { return RawHttpServer::Response{c.sent, true}; });
    const auto t0 = std::chrono::steady_clock::now();
    Status st = delete_resource(server.url("/whip/abc"));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().render());
    if (!st.ok()) {
      EXPECT_NE(st.error().render().find("imeout"), std::string::npos) << st.error().render();
    }
    EXPECT_LT(took, kWhipDeleteTimeout + 5s);
  }
}

TEST(PostOffer, BodiesAreCapped) {
  const std::string huge(1 << 20, 'e');
  {
    // The error text is cut, not the request failed.
    RawHttpServer server([&](const RawHttpServer::Request&) {
      return RawHttpServer::Response{"HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n\r\n" + huge, false};
    });
    auto res = post_offer(server.url("/whip"), kOffer);
    ASSERT_FALSE(res.ok());
    const std::string prefix = "WHIP POST offer status 503 Service Unavailable: ";
    EXPECT_EQ(res.error().render(), prefix + std::string(kMaxWhipBodyBytes, 'e'));
  }
  {
    // An answer that announces more than the cap, then stalls: refused at once.
    RawHttpServer server([&](const RawHttpServer::Request&) {
      return RawHttpServer::Response{
          "HTTP/1.1 201 Created\r\nLocation: /whip/1\r\nContent-Length: 10737418240\r\n\r\nv=0\r\n", true};
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto res = post_offer(server.url("/whip"), kOffer);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().render(), "WHIP POST answer is larger than 64 KiB");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
}

}  // namespace
}  // namespace trellicast
