#pragma once
// Whether the uplink keeps up with the preset streamed, judged once a period:
// adapting, from what the congestion control settled on; at a fixed rate, from
// what the receiver reports. Timing the writes into the WebRTC stack says
// nothing here: they only queue, and take microseconds however slow the link.

#include <cstdint>
#include <optional>

#include "stream/presets.h"

namespace trellicast::congestion {

// Adapting: the encoder asked for less than this share of the preset's rate.
// The presets sit at 0.04-0.08 bit per pixel per picture; at 40 % a moving
// picture visibly loses detail (and under a 3 Mbit/s cap p1080 gets 20-25 %).
inline constexpr double kUplinkShortShare = 0.4;
// At a fixed rate: the receiver lost more than this share of a report's packets.
// A link's loss of its own stays well below; a link too narrow for the rate
// loses tens of per cent.
inline constexpr double kUplinkLossShare = 0.1;

struct UplinkPeriod {
  // What the encoder is asked for at the period's end; 0 when unknown.
  uint32_t video_kbps = 0;
  uint32_t video_fps = 0;
  // At a fixed rate: the highest fraction lost in the receiver's reports of
  // the period; none when no report came (or when adapting).
  std::optional<double> reported_loss;
};

// True when the period shows the uplink short of `preset`. Pure.
bool uplink_short(const UplinkPeriod& period, const Preset& preset);

}  // namespace trellicast::congestion
