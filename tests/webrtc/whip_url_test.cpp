// What a WHIP URL may show of itself and where it may go in clear.

#include <gtest/gtest.h>

#include "support/raw_http_server.h"
#include "webrtc/whip.h"
#include "webrtc/whip_url.h"

namespace trellicast {
namespace {

using tc_test::RawHttpServer;

const std::string kOffer = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
const std::string kAnswer = "v=0\r\no=ingest 3 4 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

TEST(RedactUrl, KeepsSchemeHostAndPortOnly) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://customer-x.example.com/abc123secret/webRTC/publish", "https://customer-x.example.com/…"},
      {"https://ingest.example.com/?token=secret", "https://ingest.example.com/…"},
      {"https://ingest.example.com/#secret", "https://ingest.example.com/…"},
      {"https://user:secret@ingest.example.com/whip", "https://ingest.example.com/…"},
      {"http://127.0.0.1:8889/whip/secret", "http://127.0.0.1:8889/…"},
      {"http://[::1]:8889/secret", "http://[::1]:8889/…"},
      {"https://ingest.example.com", "https://ingest.example.com/"},
      {"not a url with secret", "(not a URL)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_url(c.url), c.shown) << c.url;
  }
}

TEST(ClearText, OnlyToThisMachine) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},  {"127.255.3.4", true}, {"localhost", true},   {"LocalHost", true},
      {"[::1]", true},      {"128.0.0.1", false},  {"10.0.0.1", false},   {"[::2]", false},
      {"[::ffff:8.8.8.8]", false}, {"127.0.0.1.example.com", false},      {"localhost.example.com", false},
      {"ingest.example.com", false},
  };
  for (const auto& c : cases) {
    const std::string url = std::string("http://") + c.host + ":8889/whip/secret?key=secret";
    Status st = check_clear_text_allowed(url, "WHIP URL");
    EXPECT_EQ(st.ok(), c.loopback) << url;
    if (!st.ok()) {
      const std::string msg = st.error().render();
      EXPECT_TRUE(msg.starts_with("WHIP URL http://")) << msg;
      EXPECT_NE(msg.find("uses plain http to another machine; use https"), std::string::npos) << msg;
      EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
    }
    EXPECT_TRUE(check_clear_text_allowed(std::string("https://") + c.host + "/whip", "WHIP URL").ok()) << c.host;
  }
}

TEST(ResourceUrl, NeverStepsDownFromHttps) {
  struct Case {
    const char* endpoint;
    const char* resource;
    const char* error;  // nullptr: allowed
  } cases[] = {
      {"https://ingest.example.com/whip", "https://media.example.net/res/1", nullptr},
      {"http://127.0.0.1:8889/whip", "http://127.0.0.1:8889/whip/1", nullptr},
      {"http://127.0.0.1:8889/whip", "https://media.example.net/res/1", nullptr},
      {"https://ingest.example.com/whip", "http://ingest.example.com/res/secret",
       "WHIP Location http://ingest.example.com/… downgrades https to http; refused"},
      {"https://localhost/whip", "http://localhost/res/secret",
       "WHIP Location http://localhost/… downgrades https to http; refused"},
      {"http://127.0.0.1:8889/whip", "http://media.example.net/res/secret",
       "WHIP Location http://media.example.net/… uses plain http to another machine; use https (http is only "
       "for 127.0.0.0/8, ::1 and localhost)"},
  };
  for (const auto& c : cases) {
    Status st = check_resource_url(c.endpoint, c.resource);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << c.resource << ": " << st.error().render();
    } else {
      ASSERT_FALSE(st.ok()) << c.resource;
      EXPECT_EQ(st.error().render(), c.error);
    }
  }
}

// Nothing is sent to a plain http endpoint on another machine: the offer
// carries the ICE credentials and the DTLS fingerprint.
TEST(PostOffer, RefusesPlainHttpToAnotherMachineBeforeSending) {
  auto res = post_offer("http://192.0.2.1:9/whip/secret?key=secret", kOffer);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().render(),
            "WHIP URL http://192.0.2.1:9/… uses plain http to another machine; use https (http is only for "
            "127.0.0.0/8, ::1 and localhost)");
}

TEST(PostOffer, RefusesAPlainHttpLocationOnAnotherMachine) {
  RawHttpServer server([](const RawHttpServer::Request&) {
    return RawHttpServer::reply("201 Created", "Location: http://media.example.net/res/secret\r\n", kAnswer);
  });
  auto res = post_offer(server.url("/whip"), kOffer);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().render().starts_with("WHIP Location http://media.example.net/… uses plain http"))
      << res.error().render();
}

TEST(DeleteResource, RefusesPlainHttpToAnotherMachine) {
  Status st = delete_resource("http://192.0.2.1:9/res/secret");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().render().starts_with("WHIP resource URL http://192.0.2.1:9/… uses plain http"))
      << st.error().render();
}

}  // namespace
}  // namespace trellicast
