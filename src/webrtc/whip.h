#pragma once
// Signalling with the ingest: the offer rewriting and the two WHIP exchanges
// (POST the offer, DELETE the session resource).

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace trellicast {

// Asks the ingest for full-band stereo Opus at 256 kbit/s by extending the
// audio section's Opus a=fmtp line, and normalises line endings to CR LF.
// Never fails; changes nothing but line endings and at most one line.
std::string munge_offer_sdp(std::string_view offer);

// An absolute http(s) URL in its normalised text form.
Result<std::string> parse_absolute_url(std::string_view text);
// `reference` resolved against the absolute URL `base`.
Result<std::string> resolve_url_reference(std::string_view base, std::string_view reference);

struct WhipAnswer {
  std::string resource_url;  // absolute
  std::string answer_sdp;
};

// POSTs the offer to the WHIP endpoint; answers the session resource and the SDP answer.
Result<WhipAnswer> post_offer(std::string_view whip_url, std::string_view offer_sdp,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20));

// DELETEs the session resource. A non-2xx answer is only logged; a transport
// failure is returned.
Status delete_resource(std::string_view resource_url);

// "403 Forbidden": the code and its standard reason phrase.
std::string http_status_text(long code);

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace trellicast
