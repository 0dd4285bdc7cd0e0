// The updater's pure parts: versions, dates, manifests, platform lookup,
// archive member names, minisign texts.

#include <gtest/gtest.h>

#include "updater/install.h"
#include "updater/manifest.h"
#include "updater/minisign.h"
#include "updater/semver.h"

namespace trellicast::updater {
namespace {

// Calls the updater's parsing, comparison and lookup functions on fixed strings, without a server
// or files. Accepted input is compared with the expected value or fields, and rejected input runs
// through lists of malformed texts, with a fragment of the error message checked for manifests.
// Results feed the next function as in real use: a parsed manifest goes to select_platform, and a
// parsed key and signature go to verify. The key and signature texts belong together, so replacing
// one means replacing the other.
SemVer v(const char* s) {
  auto r = parse_semver(s);
  EXPECT_TRUE(r.ok()) << s;
  // A failed parse has already been recorded above; the default value lets the test go on without
  // reading a result that is not there.
  return r.ok() ? *r : SemVer{};
}

// The chain puts a pre-release below its release, a shorter identifier list below a longer one
// (alpha, alpha.1) and numeric identifiers below words (alpha.1, alpha.beta). Numbers are compared
// by value: beta.2 comes before beta.11 and 0.2.8 before 0.2.10, where text order would say the
// opposite.
TEST(SemVer, OrdersByPrecedence) {
  // Each is strictly lower than the next (the semver.org example chain, and more).
  const char* chain[] = {"0.2.6",      "0.2.7-alpha",  "0.2.7-alpha.1", "0.2.7-alpha.beta",
                         "0.2.7-beta", "0.2.7-beta.2", "0.2.7-beta.11", "0.2.7-rc.1",
                         "0.2.7",      "0.2.8-0",      "0.2.8",         "0.2.10",
                         "0.10.0",     "1.0.0",        "10.0.0"};
  for (size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_TRUE(v(chain[i]) < v(chain[i + 1])) << chain[i] << " < " << chain[i + 1];
    // Testing the reverse as well catches a comparison that answers true both ways.
    EXPECT_FALSE(v(chain[i + 1]) < v(chain[i])) << chain[i + 1] << " < " << chain[i];
  }
  // Build metadata is kept for printing, as the last line shows, but has no say in the order, so
  // 0.2.7+build.9 does not count as newer than 0.2.7.
  EXPECT_EQ(compare(v("0.2.7+build.9"), v("0.2.7")), std::strong_ordering::equal);
  EXPECT_EQ(compare(v("v0.2.7"), v("0.2.7")), std::strong_ordering::equal);
  EXPECT_EQ(v("1.2.3-rc.1+b5").to_string(), "1.2.3-rc.1+b5");
}

TEST(SemVer, RejectsMalformed) {
  // Leading zeros are refused in the main numbers and in numeric pre-release identifiers, and
  // empty identifiers are refused as well. The 20-digit major number exceeds 64 bits (at most
  // 18446744073709551615) and must fail instead of wrapping round.
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+",
        "1.2.3-a_b", " 1.2.3", "1.2.x", "-1.2.3", "1.2.3-beta+ex+tra", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_semver(bad).ok()) << '"' << bad << '"';
}

TEST(Rfc3339, AcceptsValidAndRejectsInvalid) {
  EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:00Z").value(), 0);
  EXPECT_EQ(parse_rfc3339("2025-05-01T12:00:00Z").value(), 1746100800);
  // The offset is subtracted to reach UTC: 14:00 at +02:00 is 12:00, and the fraction is dropped.
  // On the next line, 07:30 at -04:30 is 12:00 too, and a lowercase `t` is accepted.
  EXPECT_EQ(parse_rfc3339("2025-05-01T14:00:00.123+02:00").value(), 1746100800);
  EXPECT_EQ(parse_rfc3339("2025-05-01t07:30:00-04:30").value(), 1746100800);
  // Covers 29 February in a leap year and second 60, which RFC 3339 allows for leap seconds.
  EXPECT_TRUE(parse_rfc3339("2024-02-29T23:59:60Z").ok());
  // Several entries have the right shape but name a day that does not exist, such as 2023-02-29
  // and 2025-04-31, so checking digits alone is not enough.
  for (const char* bad :
       {"", "2025-05-01", "2025-05-01T12:00:00", "2025-05-01 12:00:00Z", "2025-13-01T00:00:00Z",
        "2023-02-29T00:00:00Z", "2025-04-31T00:00:00Z", "2025-05-01T24:00:00Z", "2025-05-01T12:60:00Z",
        "2025-05-01T12:00:00.Z", "2025-05-01T12:00:00+0200", "2025-05-01T12:00:00Zjunk", "May 1, 2025",
        "2025-5-1T12:00:00Z"})
    EXPECT_FALSE(parse_rfc3339(bad).ok()) << '"' << bad << '"';
}

TEST(Manifest, ReadsBothForms) {
  auto m = parse_manifest(R"({"version":"0.3.0","notes":"Faster.","pub_date":"2025-05-01T12:00:00Z",
    "platforms":{"linux-x86_64-tarball":{"url":"https://u/a.tar.gz","signature":"S1"},
                 "linux-aarch64":{"url":"https://u/b.tar.gz","signature":"S2"}}})");
  ASSERT_TRUE(m.ok()) << m.error().render();
  EXPECT_EQ(m->version_text, "0.3.0");
  EXPECT_EQ(m->notes, "Faster.");
  EXPECT_EQ(m->pub_date, "2025-05-01T12:00:00Z");
  EXPECT_EQ(m->platforms.size(), 2u);

  auto direct = parse_manifest(R"({"name":"v1.0.0-beta.1","url":"https://u/c.tar.gz","signature":"S3"})");
  ASSERT_TRUE(direct.ok()) << direct.error().render();
  // `name` stands in for `version` here, its leading `v` is ignored, and the pre-release part is
  // split at the dots.
  EXPECT_EQ(direct->version.pre, (std::vector<std::string>{"beta", "1"}));
  ASSERT_TRUE(direct->direct.has_value());
  EXPECT_FALSE(direct->pub_date.has_value());
  // With a top-level url there is no platform table to search, so the lookup answers with that one
  // entry.
  auto e = select_platform(*direct, "linux", "x86_64", "tarball");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->url, "https://u/c.tar.gz");
}

TEST(Manifest, RejectsBadDocuments) {
  struct Case {
    const char* body;
    const char* fragment;
  } cases[] = {
      {"", "not valid JSON"},
      {"<html>503</html>", "not valid JSON"},
      {"[]", "not a JSON object"},
      {R"({"notes":"x","url":"https://u","signature":"s"})", "missing field `version`"},
      {R"({"version":3,"url":"https://u","signature":"s"})", "`version` is not a string"},
      {R"({"version":"latest","url":"https://u","signature":"s"})", "invalid version"},
      {R"({"version":"0.3.0","pub_date":"yesterday","url":"https://u","signature":"s"})", "pub_date"},
      {R"({"version":"0.3.0","pub_date":17,"url":"https://u","signature":"s"})", "pub_date"},
      {R"({"version":"0.3.0"})", "neither `platforms`"},
      {R"({"version":"0.3.0","url":"https://u"})", "missing field `signature`"},
      {R"({"version":"0.3.0","platforms":[]})", "`platforms` is not an object"},
      {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://u"}}})", "platform `linux-x86_64`"},
  };
  // Only a fragment is matched, so the wording around it may change while the field or platform at
  // fault must still be named. In the last case, one incomplete platform entry makes the whole
  // manifest invalid.
  for (const auto& c : cases) {
    auto m = parse_manifest(c.body);
    ASSERT_FALSE(m.ok()) << c.body;
    EXPECT_NE(m.error().render().find(c.fragment), std::string::npos)
        << c.body << " -> " << m.error().render();
  }
}

TEST(Manifest, PlatformLookupPrefersTheBundleType) {
  auto m = parse_manifest(R"({"version":"0.3.0","platforms":{
    "linux-x86_64-tarball":{"url":"https://u/typed","signature":"s"},
    "linux-x86_64":{"url":"https://u/plain","signature":"s"},
    "linux-aarch64":{"url":"https://u/arm","signature":"s"}}})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(select_platform(*m, "linux", "x86_64", "tarball")->url, "https://u/typed");
  EXPECT_EQ(select_platform(*m, "linux", "x86_64", "")->url, "https://u/plain");
  // There is no linux-aarch64-tarball entry, so the lookup falls back to the key without the
  // bundle type.
  EXPECT_EQ(select_platform(*m, "linux", "aarch64", "tarball")->url, "https://u/arm");
  auto missing = select_platform(*m, "darwin", "x86_64", "app");
  ASSERT_FALSE(missing.ok());
  // The message lists both keys in the order they were tried.
  EXPECT_EQ(missing.error().render(),
            "the update manifest has no entry for this platform (darwin-x86_64-app or darwin-x86_64)");
}

TEST(Endpoint, FillsPlaceholders) {
  EXPECT_EQ(expand_endpoint("https://h/latest-{{target}}-{{arch}}.json", "linux", "aarch64"),
            "https://h/latest-linux-aarch64.json");
  // A placeholder is filled wherever it occurs, and an unknown one stays in the url as written.
  EXPECT_EQ(expand_endpoint("https://h/{{arch}}/{{arch}}/{{other}}", "linux", "x86_64"),
            "https://h/x86_64/x86_64/{{other}}");
}

TEST(ArchiveNames, CleansRelativeAndRefusesEscapes) {
  EXPECT_EQ(safe_member_path("./trellicast/bin//app").value(), "trellicast/bin/app");
  EXPECT_EQ(safe_member_path("trellicast/").value(), "trellicast");
  // The entry for the archive root itself cleans to an empty path and is accepted, not treated as
  // an error.
  EXPECT_EQ(safe_member_path("./").value(), "");
  // Following `a/..` would end at the archive root, still inside, yet it is refused too.
  for (const char* bad : {"/etc/passwd", "../x", "trellicast/../../x", "a/.."})
    EXPECT_FALSE(safe_member_path(bad).ok()) << bad;

  EXPECT_TRUE(link_target_inside("t/lib/libq.so", "libq.so.6"));
  EXPECT_TRUE(link_target_inside("t/lib/libq.so", "../share/q"));
  // Targets are resolved from the link's folder: t/lib with `..` gives t, the top folder itself,
  // which still counts as inside.
  EXPECT_TRUE(link_target_inside("t/lib/libq.so", ".."));
  // Two steps up from t/lib reach the archive root, so this names t2/x: within the archive, but
  // outside the link's own top folder.
  EXPECT_FALSE(link_target_inside("t/lib/libq.so", "../../t2/x"));
  EXPECT_FALSE(link_target_inside("t/lib/libq.so", "../../../etc"));
  EXPECT_FALSE(link_target_inside("t/x", "/etc/passwd"));
  // A link at the top level has no application folder around it, so even a plain sibling name is
  // refused.
  EXPECT_FALSE(link_target_inside("x", "y"));
  EXPECT_FALSE(link_target_inside("x", ""));
}

// A key made by the minisign tool (its secret half was thrown away).
constexpr const char* kPubText =
    "untrusted comment: minisign public key D056403CA89A74E3\n"
    "RWTjdJqoPEBW0B3C3YQPRpsC37sLO5xSVUJ1Cf8tcD9qsaiVCuxvbF+2\n";
constexpr const char* kPubConfigured =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRDA1NjQwM0NBODlBNzRFMwpSV1RqZEpxb1BFQlcwQjNDM1lRUFJw"
    "c0MzN3"
    "NMTzV4U1ZVSjFDZjh0Y0Q5cXNhaVZDdXh2YkYrMgo=";
// "hi\n" signed with it, prehashed, trusted comment "tc".
constexpr const char* kSigText =
    "untrusted comment: signature from minisign secret key\n"
    "RUTjdJqoPEBW0Id1LZRpi2oT74bURZORFzBdjX4A/S1C11HJ+1+L1jVZ+xe6bqTbybIwkWgXdVjIaHrLzUdWkqjlHKBe3lWyTQk=\n"
    "trusted comment: tc\n"
    "rk/fXmdxTZ+RSESN4XgEAV8o4D6CsA4pFPs5XYUEeXey24eEQpdgGcsOickqluNYNO+2YyXTpmI+d0aeySnhDQ==\n";

TEST(Minisign, ParsesAndVerifiesToolOutput) {
  // The configured key is joined from three literals; a piece lost in an edit shows up here before
  // the parser is involved.
  ASSERT_EQ(std::string_view(kPubConfigured).size(), 152u);
  auto key = parse_public_key(kPubConfigured);
  ASSERT_TRUE(key.ok()) << key.error().render();
  EXPECT_TRUE(parse_public_key(kPubText).ok());
  auto sig = parse_signature(kSigText);
  ASSERT_TRUE(sig.ok()) << sig.error().render();
  EXPECT_TRUE(sig->prehashed);
  EXPECT_EQ(sig->trusted_comment, "tc");
  EXPECT_TRUE(verify(*key, *sig, "hi\n").ok());
  EXPECT_FALSE(verify(*key, *sig, "hi!\n").ok());

  auto tampered = *sig;
  // The package signature in this copy is still good. Only the second signature, which covers the
  // trusted comment, can catch the change, and the message below says so.
  tampered.trusted_comment = "tc2";
  auto st = verify(*key, tampered, "hi\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().render(), "the trusted comment's signature does not verify");

  auto other = *key;
  // The key bytes stay as they were, so the mismatch of the ids alone must lead to the refusal.
  other.key_id[0] ^= 1;
  EXPECT_NE(verify(other, *sig, "hi\n").error().render().find("different key"), std::string::npos);
}

TEST(Minisign, RejectsMalformedTexts) {
  std::string sig = kSigText;
  for (const char* bad : {"", "Zm9v", "untrusted comment: x\nRWQ=\n", "not base64 at all!"})
    EXPECT_FALSE(parse_public_key(bad).ok()) << bad;
  std::string no_trusted_prefix = sig;
  // The + 1 steps over the newline, and the eight characters `trusted ` become `trusted:`. The
  // line then reads `trusted:comment: tc` and no longer has the required prefix.
  no_trusted_prefix.replace(no_trusted_prefix.find("\ntrusted comment: tc") + 1, 8, "trusted:");
  std::string bad_algorithm = sig;
  // Changes the start of the encoded signature, where the algorithm is stored; the length stays
  // the same, so the algorithm is the reason for the refusal.
  bad_algorithm.replace(bad_algorithm.find("\nRUT") + 1, 3, "QUT");
  // The third entry is cut off just before the last line, so the signature over the trusted
  // comment is absent.
  for (const std::string& bad :
       {std::string(), std::string("untrusted comment: x\n"), sig.substr(0, sig.rfind("rk/")),
        no_trusted_prefix, bad_algorithm, std::string("@@@@")})
    EXPECT_FALSE(parse_signature(bad).ok()) << bad;
}

}  // namespace
}  // namespace trellicast::updater
