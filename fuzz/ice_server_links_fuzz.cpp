// parse_ice_server_links on any header text: never crashes, keeps at most
// kMaxIceServers, and every server it keeps is one its own URL form reads back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>
#include <algorithm>

#include "webrtc/ice_servers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  // A NUL splits the input into several headers.
  std::vector<std::string> headers;
  for (size_t at = 0; at <= in.size();) {
    size_t end = std::min(in.find('\0', at), in.size());
    headers.push_back(in.substr(at, end - at));
    at = end + 1;
  }
  const trellicast::IceServerLinks got = trellicast::parse_ice_server_links(headers);
  if (got.servers.size() > trellicast::kMaxIceServers) std::abort();
  for (const trellicast::IceServer& s : got.servers) {
    auto again = trellicast::parse_ice_server_url(trellicast::describe(s));
    if (!again.ok() || again->host != s.host || again->port != s.port || again->scheme != s.scheme ||
        again->transport != s.transport)
      std::abort();
    if (s.username.size() > trellicast::kMaxIceUsernameBytes || s.credential.size() > trellicast::kMaxIceCredentialBytes)
      std::abort();
  }
  return 0;
}
