#pragma once
// The two WHIP exchanges with the ingest: POST the offer, DELETE the session
// resource. Every response body read is capped (kMaxWhipBodyBytes).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace trellicast {

inline constexpr uint64_t kMaxWhipBodyBytes = 64 * 1024;
// The DELETE runs on the stop path: a stalled ingest must not hold it up.
inline constexpr std::chrono::milliseconds kWhipDeleteConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kWhipDeleteTimeout{4000};

struct WhipAnswer {
  std::string resource_url;  // absolute
  std::string answer_sdp;
  std::vector<std::string> link_headers;  // the answer's Link headers (ICE servers among them)
};

// POSTs the offer to the WHIP endpoint; answers the session resource and the
// SDP answer. The text of an error answer is cut at kMaxWhipBodyBytes.
Result<WhipAnswer> post_offer(std::string_view whip_url, std::string_view offer_sdp,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20));

// DELETEs the session resource, giving up after kWhipDeleteTimeout. A non-2xx
// answer is only logged; a transport failure is returned.
Status delete_resource(std::string_view resource_url);

}  // namespace trellicast
