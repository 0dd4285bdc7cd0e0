// ICE servers from the WHIP answer's Link headers: what servers really send,
// the spellings other parsers broke on, and what must be refused.
#include <gtest/gtest.h>

#include "webrtc/ice_servers.h"

namespace trellicast {
namespace {

using S = IceServer::Scheme;
using T = IceServer::Transport;

// Three header values hold five links, of which four are ICE servers. They must come out in the
// order they were written, across headers as well as within one.
TEST(IceServerLinks, ReadsEveryLinkOfEveryHeader) {
  const std::vector<std::string> headers = {
      R"(<stun:stun.example.net>; rel="ice-server")",
      // Several links in one header; quoted values holding = ; and , and an escaped quote.
      R"(<turn:turn.example.net?transport=udp>; rel="ice-server"; username="u;1"; credential="p=a,s\"s"; )"
      R"(credential-type="password", <turns:turn.example.net:443?transport=tcp>; rel=ice-server; username=u2; credential=c2)",
      // Other relations are not ours; rel may list several.
      R"(<https://example.net/whip/1>; rel="urn:ietf:params:whip:ice-server-x", <turn:[2001:db8::1]:3479>; REL="next ice-server"; username="u3"; credential="c3")",
  };
  const IceServerLinks got = parse_ice_server_links(headers);
  // The message calls front() only when the check fails, and then the list has at least one entry.
  EXPECT_TRUE(got.refused.empty()) << got.refused.front();
  const std::vector<IceServer> want = {
      {S::Stun, "stun.example.net", 3478, T::Any, "", ""},
      {S::Turn, "turn.example.net", 3478, T::Udp, "u;1", "p=a,s\"s"},
      {S::Turns, "turn.example.net", 443, T::Tcp, "u2", "c2"},
      {S::Turn, "2001:db8::1", 3479, T::Any, "u3", "c3"},
  };
  // A link without a port gets 3478, one without a transport query gets T::Any, and the IPv6 host
  // is stored without its brackets.
  EXPECT_EQ(got.servers, want);
}

// Each malformed link is parsed next to a good one, to show that a refusal costs only the link it
// concerns. One credential holds a real line break inside its raw string; joining those two source
// lines would take away the control character the case needs.
TEST(IceServerLinks, RefusesWhatIsMalformedAndKeepsTheRest) {
  struct Case {
    const char* header;
    const char* reason;  // part of the refusal
  } const cases[] = {
      {R"(<turn:t.example.net>; rel="ice-server")", "without username and credential"},
      {R"(<turn:t.example.net>; rel="ice-server"; username="u"; credential="c"; credential-type="oauth")", "credential-type"},
      {R"(<stuns:s.example.net>; rel="ice-server")", "scheme"},
      {R"(<http://s.example.net>; rel="ice-server")", "scheme"},
      {R"(<stun:s.example.net:0>; rel="ice-server")", "port"},
      {R"(<stun:s.example.net:65536>; rel="ice-server")", "port"},
      {R"(<stun:s.example.net:34x>; rel="ice-server")", "port"},
      {R"(<stun:s.example.net?transport=udp>; rel="ice-server")", "query"},
      {R"(<turn:t.example.net?transport=sctp>; rel="ice-server"; username=u; credential=c)", "transport"},
      {R"(<turns:t.example.net?transport=udp>; rel="ice-server"; username=u; credential=c)", "DTLS"},
      {R"(<turn:user@t.example.net>; rel="ice-server"; username=u; credential=c)", "user"},
      {R"(<stun:bad_host!.example>; rel="ice-server")", "host"},
      {R"(<stun:[2001:db8::zz]>; rel="ice-server")", "IPv6"},
      {R"(<stun:>; rel="ice-server")", "host"},
      {R"(<turn:t.example.net>; rel="ice-server"; username="u"; credential="c
")", "control"},
      {R"(<stun:s.example.net; rel="ice-server")", "closing >"},
      {R"(<turn:t.example.net>; rel="ice-server"; username="u; credential=c)", "unterminated"},
      {R"(stun:s.example.net; rel="ice-server")", "start with <"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const IceServerLinks got = parse_ice_server_links({c.header, R"(<stun:ok.example.net>; rel="ice-server")"});
    // An ASSERT, since the next line indexes the list; exactly one entry also shows that the good
    // link was not refused.
    ASSERT_EQ(got.refused.size(), 1u);
    EXPECT_NE(got.refused[0].find(c.reason), std::string::npos) << got.refused[0];
    // The well-formed header beside it still counts.
    ASSERT_EQ(got.servers.size(), 1u);
    EXPECT_EQ(got.servers[0].host, "ok.example.net");
  }
}

TEST(IceServerLinks, BoundsWhatAServerCanMakeUsHold) {
  // One byte over the limit, the smallest name that has to be refused.
  const std::string long_user(kMaxIceUsernameBytes + 1, 'u');
  const IceServerLinks too_long =
      parse_ice_server_links({"<turn:t.example.net>; rel=ice-server; username=" + long_user + "; credential=c"});
  EXPECT_TRUE(too_long.servers.empty());
  ASSERT_EQ(too_long.refused.size(), 1u);

  std::string many;
  // Twenty links go into one header, and the separator after the last leaves an empty element at
  // the end. That element must not count as a refusal, or the total below would be one too high.
  for (int i = 0; i < 20; ++i) many += "<stun:s" + std::to_string(i) + ".example.net>; rel=ice-server, ";
  // A repeat is one server, not two.
  const IceServerLinks got = parse_ice_server_links({many, "<stun:s0.example.net>; rel=ice-server"});
  EXPECT_EQ(got.servers.size(), kMaxIceServers);
  // The repeated s0 arrives when the list is already full and is still not counted as refused, so
  // only the distinct servers past the limit appear here.
  EXPECT_EQ(got.refused.size(), 20 - kMaxIceServers);
}

TEST(IceServerLinks, CredentialsReachOnlyTheAgentsUri) {
  // The user name and credential contain the characters that divide a URI, and the host is an IPv6
  // address that needs its brackets put back.
  const IceServer s{S::Turn, "2001:db8::1", 3478, T::Tcp, "us er", "s3cr:t@/%"};
  EXPECT_EQ(describe(s), "turn:[2001:db8::1]:3478?transport=tcp");
  // Left as they are, the ':' and '@' in the credential would shift where the password and the
  // host begin. Space becomes %20, ':' %3A, '@' %40, '/' %2F and '%' %25.
  EXPECT_EQ(to_gst_uri(s), "turn://us%20er:s3cr%3At%40%2F%25@[2001:db8::1]:3478?transport=tcp");
  // With no user name and T::Any, both the user part and the query are left out.
  EXPECT_EQ(to_gst_uri({S::Stun, "192.0.2.1", 3478, T::Any, "", ""}), "stun://192.0.2.1:3478");
  // A refusal never repeats a credential.
  const IceServerLinks bad = parse_ice_server_links(
      {R"(<turn:t.example.net>; rel="ice-server"; username="u"; credential="hunter2"; credential-type="x")"});
  // The credential-type is what gets this link refused, while a complete credential stands beside
  // it that the message could have quoted.
  ASSERT_EQ(bad.refused.size(), 1u);
  EXPECT_EQ(bad.refused[0].find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace trellicast
