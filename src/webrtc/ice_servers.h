#pragma once
// ICE servers an ingest hands out in its WHIP answer: `Link` headers with
// rel="ice-server" (stun:, turn:, turns: URLs with username, credential and
// credential-type="password"). Everything the server sends is checked before
// it reaches the ICE agent; what fails is refused with a reason that never
// holds a credential.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace trellicast {

struct IceServer {
  enum class Scheme { Stun, Turn, Turns };
  enum class Transport { Any, Udp, Tcp };

  Scheme scheme = Scheme::Stun;
  std::string host;  // a name, an IPv4 address, or an IPv6 address without brackets
  uint16_t port = 0;
  Transport transport = Transport::Any;
  std::string username;    // TURN only
  std::string credential;  // TURN only; a secret

  bool operator==(const IceServer&) const = default;
};

// Bounds on what a server may send: a host name's longest form, and the
// longest username a STUN message can carry (RFC 8489).
inline constexpr size_t kMaxIceUrlBytes = 1024;
inline constexpr size_t kMaxIceHostBytes = 253;
inline constexpr size_t kMaxIceUsernameBytes = 512;
inline constexpr size_t kMaxIceCredentialBytes = 512;
// More than a handful of servers only slows gathering.
inline constexpr size_t kMaxIceServers = 8;

// "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]", "turns:..." (RFC 7064, 7065).
// Credentials are not part of the URL and are left empty.
Result<IceServer> parse_ice_server_url(std::string_view url);

struct IceServerLinks {
  std::vector<IceServer> servers;  // in the order the server gave them
  std::vector<std::string> refused;  // one reason per link refused; no secrets
};

// Reads every link of the given `Link` header values (several headers, or one
// header with several links separated by commas); links of other relations
// are skipped silently.
IceServerLinks parse_ice_server_links(const std::vector<std::string>& link_headers);

// The URL for logs: scheme, host, port and transport; never the credentials.
std::string describe(const IceServer& server);

// The form webrtcbin takes: "stun://host:port", "turn://user:pass@host:port?transport=tcp"
// (user and password percent-encoded).
std::string to_gst_uri(const IceServer& server);

}  // namespace trellicast
