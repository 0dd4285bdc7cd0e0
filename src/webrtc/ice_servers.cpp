#include "webrtc/ice_servers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace trellicast {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return lowered(a) == lowered(b); }

bool is_ows(char c) { return c == ' ' || c == '\t'; }

bool printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u != 0x7f;
  });
}

bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > kMaxIceHostBytes) return false;
  size_t start = 0;
  while (start <= host.size()) {
    const size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    start = dot + 1;
  }
  return true;
}

bool is_address(int family, const std::string& text) {
  unsigned char buf[16];
  return inet_pton(family, text.c_str(), buf) == 1;
}

// One link of a Link header: its target and its parameters, names lower-cased,
// the first of each name kept (later ones are ignored, as for rel).
struct Link {
  std::string target;
  std::vector<std::pair<std::string, std::string>> params;

  const std::string* param(std::string_view name) const {
    for (const auto& [k, v] : params)
      if (k == name) return &v;
    return nullptr;
  }
};

// Reads the links of one header value. A link that breaks the grammar ends the
// value: where it ends cannot be told, so nothing after it is trusted.
bool read_links(std::string_view in, std::vector<Link>& out, std::string& why) {
  size_t i = 0;
  const auto skip_ows = [&] {
    while (i < in.size() && is_ows(in[i])) ++i;
  };
  while (true) {
    skip_ows();
    while (i < in.size() && (in[i] == ',' || is_ows(in[i]))) ++i;
    if (i >= in.size()) return true;
    if (in[i] != '<') {
      why = "a link that does not start with <";
      return false;
    }
    const size_t close = in.find('>', i + 1);
    if (close == std::string_view::npos) {
      why = "a link without its closing >";
      return false;
    }
    Link link;
    link.target = std::string(in.substr(i + 1, close - i - 1));
    i = close + 1;
    while (true) {
      skip_ows();
      if (i >= in.size() || in[i] == ',') break;
      if (in[i] != ';') {
        why = "a link with text between its parameters";
        return false;
      }
      ++i;
      skip_ows();
      const size_t name_at = i;
      while (i < in.size() && in[i] != '=' && in[i] != ';' && in[i] != ',' && !is_ows(in[i])) ++i;
      std::string name = lowered(in.substr(name_at, i - name_at));
      skip_ows();
      std::string value;
      if (i < in.size() && in[i] == '=') {
        ++i;
        skip_ows();
        if (i < in.size() && in[i] == '"') {
          ++i;
          bool closed = false;
          while (i < in.size()) {
            const char c = in[i++];
            if (c == '"') {
              closed = true;
              break;
            }
            if (c == '\\' && i < in.size()) {
              value.push_back(in[i++]);
            } else {
              value.push_back(c);
            }
          }
          if (!closed) {
            why = "a parameter with an unterminated quoted value";
            return false;
          }
        } else {
          // A bare value runs to the next separator (servers send bare
          // values a strict token would not allow).
          const size_t at = i;
          while (i < in.size() && in[i] != ';' && in[i] != ',' && !is_ows(in[i])) ++i;
          value = std::string(in.substr(at, i - at));
        }
      }
      if (name.empty()) {
        why = "a parameter without a name";
        return false;
      }
      if (link.param(name) == nullptr) link.params.emplace_back(std::move(name), std::move(value));
    }
    out.push_back(std::move(link));
  }
}

bool has_relation(const Link& link, std::string_view rel) {
  const std::string* value = link.param("rel");
  if (value == nullptr) return false;
  std::string_view v = *value;
  size_t at = 0;
  while (at < v.size()) {
    while (at < v.size() && is_ows(v[at])) ++at;
    size_t end = at;
    while (end < v.size() && !is_ows(v[end])) ++end;
    if (end > at && iequals(v.substr(at, end - at), rel)) return true;
    at = end;
  }
  return false;
}

Result<IceServer> server_from_link(const Link& link) {
  auto server = parse_ice_server_url(link.target);
  if (!server.ok()) return server;
  if (server->scheme == IceServer::Scheme::Stun) return server;  // no credentials to take
  const std::string* type = link.param("credential-type");
  if (type != nullptr && !iequals(*type, "password")) return Error("credential-type other than password");
  const std::string* user = link.param("username");
  const std::string* pass = link.param("credential");
  if (user == nullptr || pass == nullptr || user->empty() || pass->empty())
    return Error("a TURN server without username and credential");
  if (user->size() > kMaxIceUsernameBytes || pass->size() > kMaxIceCredentialBytes)
    return Error("a username or credential too long");
  if (!printable(*user) || !printable(*pass)) return Error("control characters in the username or credential");
  server->username = *user;
  server->credential = *pass;
  return server;
}

}  // namespace

Result<IceServer> parse_ice_server_url(std::string_view url) {
  if (url.size() > kMaxIceUrlBytes) return Error("an ICE server URL too long");
  if (!printable(url) || url.find(' ') != std::string_view::npos) return Error("an ICE server URL with blanks or control characters");
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return Error("an ICE server URL without a scheme");
  IceServer s;
  const std::string scheme = lowered(url.substr(0, colon));
  if (scheme == "stun") s.scheme = IceServer::Scheme::Stun;
  else if (scheme == "turn") s.scheme = IceServer::Scheme::Turn;
  else if (scheme == "turns") s.scheme = IceServer::Scheme::Turns;
  else return Error("an ICE server scheme other than stun, turn or turns");
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);  // a common slip; nothing hides behind it

  std::string_view query;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.find_first_of("@/#") != std::string_view::npos) return Error("an ICE server URL with a user, path or fragment");

  std::string_view port;
  if (rest.starts_with("[")) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return Error("an ICE server URL with an unclosed IPv6 address");
    s.host = std::string(rest.substr(1, close - 1));
    if (!is_address(AF_INET6, s.host)) return Error("an ICE server URL with a bad IPv6 address");
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty() && after.front() != ':') return Error("an ICE server URL with text after its address");
    if (!after.empty()) port = after.substr(1);
  } else {
    const size_t c = rest.find(':');
    s.host = std::string(rest.substr(0, c));
    if (c != std::string_view::npos) port = rest.substr(c + 1);
    if (!is_address(AF_INET, s.host) && !is_host_name(s.host)) return Error("an ICE server URL with a bad host");
  }
  if (s.host.empty()) return Error("an ICE server URL without a host");

  s.port = s.scheme == IceServer::Scheme::Turns ? 5349 : 3478;
  if (!port.empty() || (rest.size() > 0 && rest.back() == ':')) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || port.size() > 5 || value == 0 || value > 65535)
      return Error("an ICE server URL with a bad port");
    s.port = static_cast<uint16_t>(value);
  }

  if (!query.empty() || url.find('?') != std::string_view::npos) {
    if (s.scheme == IceServer::Scheme::Stun) return Error("a STUN server URL with a query");
    if (!iequals(query.substr(0, 10), "transport=")) return Error("a TURN server URL with a query other than transport");
    const std::string t = lowered(query.substr(10));
    if (t == "udp") s.transport = IceServer::Transport::Udp;
    else if (t == "tcp") s.transport = IceServer::Transport::Tcp;
    else return Error("a TURN server URL with a transport other than udp or tcp");
    if (s.scheme == IceServer::Scheme::Turns && s.transport == IceServer::Transport::Udp)
      return Error("TURN over DTLS (turns with transport=udp)");
  }
  return s;
}

IceServerLinks parse_ice_server_links(const std::vector<std::string>& link_headers) {
  IceServerLinks out;
  for (const std::string& header : link_headers) {
    std::vector<Link> links;
    std::string why;
    if (!read_links(header, links, why)) out.refused.push_back("a Link header with " + why);
    for (const Link& link : links) {
      if (!has_relation(link, "ice-server")) continue;
      auto server = server_from_link(link);
      if (!server.ok()) {
        out.refused.push_back(server.error().render());
      } else if (std::find(out.servers.begin(), out.servers.end(), *server) != out.servers.end()) {
        continue;  // the same server twice is one
      } else if (out.servers.size() >= kMaxIceServers) {
        out.refused.push_back("more than " + std::to_string(kMaxIceServers) + " ICE servers");
      } else {
        out.servers.push_back(std::move(*server));
      }
    }
  }
  return out;
}

namespace {

std::string host_port(const IceServer& s) {
  const bool v6 = s.host.find(':') != std::string::npos;
  return (v6 ? "[" + s.host + "]" : s.host) + ":" + std::to_string(s.port);
}

const char* scheme_name(IceServer::Scheme s) {
  switch (s) {
    case IceServer::Scheme::Stun: return "stun";
    case IceServer::Scheme::Turn: return "turn";
    case IceServer::Scheme::Turns: return "turns";
  }
  return "stun";
}

std::string transport_query(const IceServer& s) {
  switch (s.transport) {
    case IceServer::Transport::Udp: return "?transport=udp";
    case IceServer::Transport::Tcp: return "?transport=tcp";
    case IceServer::Transport::Any: break;
  }
  return "";
}

std::string percent_encoded(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : in) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

}  // namespace

std::string describe(const IceServer& s) { return std::string(scheme_name(s.scheme)) + ":" + host_port(s) + transport_query(s); }

std::string to_gst_uri(const IceServer& s) {
  std::string uri = std::string(scheme_name(s.scheme)) + "://";
  if (s.scheme != IceServer::Scheme::Stun)
    uri += percent_encoded(s.username) + ":" + percent_encoded(s.credential) + "@";
  return uri + host_port(s) + transport_query(s);
}

}  // namespace trellicast
