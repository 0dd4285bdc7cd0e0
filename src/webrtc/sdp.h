#pragma once
// The SDP side of the peer session: the codec variants each track offers and
// their caps, the track names written into the offer, and the checks that an
// answer must pass before webrtcbin sees it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "webrtc/gst_util.h"

namespace trellicast {

inline constexpr std::string_view kStreamId = "corvel";
inline constexpr std::string_view kVideoTrackId = "corvel-video";
inline constexpr std::string_view kAudioTrackId = "corvel-audio";

// The one-byte header extension ids offered for transport-wide sequence
// numbers (both tracks) and for the absolute send time (video: receivers that
// estimate the rate themselves and answer with REMB read it).
inline constexpr int kTwccExtId = 3;
inline constexpr int kAbsSendTimeExtId = 2;

enum class TrackKind { Video, Audio };
const char* kind_name(TrackKind kind);

struct Variant {
  int pt;
  const char* fmtp;  // caps fields of the variant
};
std::span<const Variant> variants(TrackKind kind);

// The caps a track offers: one structure per variant, each with the track's
// SSRC (so the offer declares it, with its retransmission group).
std::string offer_caps(TrackKind kind, uint32_t ssrc);

// Names the tracks in the offer: a=msid:<stream> <track> on each section and
// the same in its a=ssrc msid lines (webrtcbin names the track after its
// transceiver), and drops the repeated a=ssrc lines that webrtcbin writes
// once per codec variant.
void name_tracks(GstSDPMessage* sdp);

// Makes every a=fingerprint of the offer name this SHA-256 certificate
// fingerprint ("AB:CD:...").
void set_fingerprint(GstSDPMessage* sdp, std::string_view fingerprint);

// Logs the answer's H.264 fmtp and rtpmap lines: which variant the server chose.
void log_answer_codecs(std::string_view answer_sdp);

// The answer as webrtcbin takes it, with the payload type chosen for each
// track. Fails on text that is no SDP answer with a video and an audio
// section, or that accepts none of the offered formats of a section.
struct CheckedAnswer {
  gst::SessionDescriptionPtr description;
  int video_pt = -1;
  int audio_pt = -1;
  // The video section has an RTX format for the chosen payload type.
  bool video_rtx = false;
  // The section accepted the transport-wide sequence number (its a=extmap).
  bool video_twcc = false;
  bool audio_twcc = false;
};
Result<CheckedAnswer> check_answer(std::string_view answer_sdp);

// The payload type the answer chose for a media section: its first format
// with our codec's name that we offered.
Result<int> negotiated_pt(const GstSDPMedia* media, TrackKind kind);

// Whether a media section of the answer has an rtx format for `pt` (an
// a=fmtp with apt=<pt> on a format whose a=rtpmap names rtx).
bool has_rtx_for(const GstSDPMedia* media, int pt);

// Whether a media section of the answer has an a=extmap for the
// transport-wide sequence number.
bool accepts_transport_cc(const GstSDPMedia* media);

// The caps of one offered variant as the source sends them once the answer
// chose it: without the transport-wide sequence number when the answer did
// not accept it (rtpsession then keeps no record of the packets sent).
gst::CapsPtr bound_caps(TrackKind kind, uint32_t ssrc, int pt, bool transport_cc);

}  // namespace trellicast
