#pragma once
// WHIP endpoint and resource URLs are credentials with common ingest services
// (the path or query carries the key): they are shown only redacted, and sent
// in clear only to this machine.

#include <string>
#include <string_view>

#include "common/error.h"

namespace trellicast {

// Scheme, host and port, with any path, query or fragment elided:
// "https://ingest.example.com/…". Never the user info.
std::string redact_url(std::string_view url);

// 127.0.0.0/8, ::1 or localhost.
bool is_loopback_host(std::string_view host);

// No plain http URL to a host other than a loopback one. `what` names the URL in
// the error ("WHIP URL", "WHIP Location").
Status check_clear_text_allowed(std::string_view url, std::string_view what);

// The session resource a WHIP endpoint named: never a step down from https,
// and plain http only to this machine.
Status check_resource_url(std::string_view endpoint, std::string_view resource);

}  // namespace trellicast
