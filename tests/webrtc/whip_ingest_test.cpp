// The local ingest's HTTP surface and fault modes, which the WHIP client and
// end-to-end tests rely on.

#include <gtest/gtest.h>

#include "support/ingest.h"

namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kSdpHeaders = {"Content-Type: application/sdp", "Accept: application/sdp"};

struct FaultCase {
  std::string name;
  std::vector<std::string> args;
  long status;
  std::optional<std::string> location;  // nullopt: no Location header; "*": the ingest's own path
  std::string body;                     // expected body
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class IngestFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(IngestFaultTest, AnswersAsConfigured) {
  const auto& c = GetParam();
  tc_test::IngestServer ingest(c.args);
  auto r = tc_test::http_request("POST", ingest.whip_url(), "v=0\r\n", kSdpHeaders);
  ASSERT_EQ(r.status, c.status) << r.error << ingest.output();
  EXPECT_EQ(r.body, c.body);
  if (!c.location) {
    EXPECT_EQ(r.headers.count("location"), 0u);
  } else if (*c.location == "*") {
    ASSERT_EQ(r.headers.count("location"), 1u);
    EXPECT_EQ(r.headers["location"].rfind("/whip/", 0), 0u) << r.headers["location"];
    // The resource it names can be deleted, once: then it is gone, while its
    // figures stay readable.
    auto url = tc_test::resolve_location(ingest.base_url(), r.headers["location"]);
    EXPECT_EQ(tc_test::http_request("DELETE", url).status, 200);
    EXPECT_EQ(tc_test::http_request("DELETE", url).status, 404);
    EXPECT_EQ(tc_test::http_request("POST", url + "/keyframe").status, 404);
    EXPECT_EQ(tc_test::http_request("DELETE", url + "x").status, 404);
    auto session = ingest.last_session();
    EXPECT_EQ(session["delete_received"], true);
    EXPECT_EQ(session["state"], "closed");
    EXPECT_EQ(ingest.stats()["deletes"], 3);
  } else {
    EXPECT_EQ(r.headers["location"], *c.location);
  }
  EXPECT_EQ(ingest.stats()["posts"], 1);
  EXPECT_EQ(ingest.stop(), 0) << ingest.output();  // clean exit on SIGTERM
}

INSTANTIATE_TEST_SUITE_P(
    Modes, IngestFaultTest,
    ::testing::Values(
        FaultCase{"Status", {"--status", "403", "--body", "forbidden"}, 403, std::nullopt, "forbidden"},
        FaultCase{"FakeAnswer", {"--answer", "not sdp"}, 201, "*", "not sdp"},
        FaultCase{"OtherLocation",
                  {"--status", "200", "--location", "http://elsewhere.example/res/1", "--answer", "v=0"},
                  200,
                  "http://elsewhere.example/res/1",
                  "v=0"},
        FaultCase{"NoLocation", {"--no-location", "--answer", "v=0"}, 201, std::nullopt, "v=0"}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return param.param.name; });

TEST(IngestTest, RejectsWhatIsNotAnOffer) {
  tc_test::IngestServer ingest;
  EXPECT_EQ(tc_test::http_request("POST", ingest.whip_url(), "v=0\r\n", {"Content-Type: text/plain"}).status,
            415);
  auto r = tc_test::http_request("POST", ingest.whip_url(), "hello", kSdpHeaders);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.headers.count("location"), 0u);
  EXPECT_TRUE(ingest.stats()["sessions"].empty());
  EXPECT_EQ(tc_test::http_request("DELETE", ingest.whip_url() + "/nosuchsession").status, 404);
}

TEST(IngestTest, HangModeNeverAnswersAndStillStopsCleanly) {
  tc_test::IngestServer ingest({"--hang"});
  auto r = tc_test::http_request("POST", ingest.whip_url(), "v=0\r\n", kSdpHeaders, 700ms);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(ingest.stats()["posts"], 1);
  EXPECT_EQ(ingest.stop(), 0) << ingest.output();
}

}  // namespace
