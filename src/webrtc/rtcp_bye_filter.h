#pragma once
// Keeps RTCP BYE from leaving. rtpsession says BYE for a sending source it
// saw no RTP from for 5 s (always so after the process was stopped that long),
// and a receiver then ends that track for good, though the media goes on.
// A WHIP session ends with DELETE; it needs no BYE.

#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace trellicast {

// The compound `rtcp` without its BYE packets; nullopt when it has none (or
// does not add up, and is left as it is). The result may be empty.
std::optional<std::vector<uint8_t>> strip_rtcp_bye(std::span<const uint8_t> rtcp);

// On rtpbin's outgoing RTCP of session 0 (the bundle). False when that pad is missing.
bool filter_outgoing_rtcp_bye(GstElement* rtpbin);

}  // namespace trellicast
