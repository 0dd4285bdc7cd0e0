#pragma once
// The transport-wide feedback that rtpsession sends upstream as a custom
// "RTPTWCCPackets" event, turned into the estimator's packet records.

#include <gst/gst.h>

#include <cstddef>
#include <span>

#include "congestion/feedback.h"

namespace trellicast {

// True for the event that carries transport-wide feedback.
bool is_twcc_event(GstEvent* event);

// Fills `out` (in the event's order, the order of the transport-wide
// numbers) with the packets of an "RTPTWCCPackets" structure and answers how
// many; packets beyond out.size() are left out. Send and arrival times are
// in µs; a packet marked lost, or without an arrival time, is lost.
// With `next`, reading starts at list entry *next and *next is left at the
// entry after the last one read, so a long list can be read in pieces.
size_t read_twcc_packets(const GstStructure* s, std::span<congestion::PacketFeedback> out,
                         size_t* next = nullptr);

}  // namespace trellicast
