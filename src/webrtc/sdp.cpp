/*
 * Builds the caps offered for each track, rewrites track names and fingerprints in an offer, and
 * turns an answer's text into a checked description. The two variant tables tie the steps
 * together: offer_caps writes them out, negotiated_pt accepts a number only if it is in them, and
 * bound_caps finds one variant again by that number. check_answer parses the text first, then
 * questions section 0 as video and section 1 as audio through negotiated_pt, has_rtx_for and
 * accepts_transport_cc. The payload types and transport-cc flags it returns are in the form
 * bound_caps takes.
 */
#include "webrtc/sdp.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "common/log.h"

namespace trellicast {
namespace {

// Written into the offered caps and compared byte for byte with the answer's extmap in
// accepts_transport_cc, so a change here alters both what is offered and what is recognised.
constexpr std::string_view kTwccUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr const char* kAbsSendTimeUri = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";

// H.264 at 90 kHz: packetization-mode 1 and 0 for each profile. The codecs
// take the lowest dynamic numbers so that webrtcbin, which gives each
// retransmission format the lowest free one, numbers it above its codec:
// some receivers take the feedback settings (NACK, PLI, transport-cc) from
// the lowest-numbered format of a section.
constexpr Variant kVideoVariants[] = {
    {96, "packetization-mode=(string)1,profile-level-id=(string)42001f"},
    {97, "packetization-mode=(string)0,profile-level-id=(string)42001f"},
    {98, "packetization-mode=(string)1,profile-level-id=(string)42e01f"},
    {99, "packetization-mode=(string)0,profile-level-id=(string)42e01f"},
    {100, "packetization-mode=(string)1,profile-level-id=(string)640032"},
    {101, "packetization-mode=(string)0,profile-level-id=(string)640032"},
};
constexpr Variant kAudioVariants[] = {
    {111, "encoding-params=(string)2,minptime=(string)10,useinbandfec=(string)1"},
};

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Folds ASCII letters only, whatever the locale, so an answer's "OPUS" or "h264" still matches the
// name looked for.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
  }
  return true;
}

}  // namespace

// The span points into a static table, so it stays valid for the life of the program.
std::span<const Variant> variants(TrackKind kind) {
  if (kind == TrackKind::Video) return kVideoVariants;
  return kAudioVariants;
}

const char* kind_name(TrackKind kind) {
  return kind == TrackKind::Video ? "video" : "audio";
}

// The caps a track offers: one structure per variant, each with the track's
// SSRC (so the offer declares it, with its retransmission group).
std::string offer_caps(TrackKind kind, uint32_t ssrc) {
  std::string out;
  for (const Variant& v : variants(kind)) {
    // The semicolon goes between structures only: video gives six of them joined by five
    // semicolons, audio a single one with none.
    if (!out.empty()) out += ";";
    if (kind == TrackKind::Video) {
      out += fmt::format(
          "application/x-rtp,media=(string)video,encoding-name=(string)H264,clock-rate=(int)90000,"
          "payload=(int){},{},level-asymmetry-allowed=(string)1,rtcp-fb-nack-pli=(boolean)true,"
          "rtcp-fb-ccm-fir=(boolean)true,rtcp-fb-transport-cc=(boolean)true,"
          "extmap-{}=(string){},extmap-{}=(string){},ssrc=(uint){}",
          v.pt, v.fmtp, kAbsSendTimeExtId, kAbsSendTimeUri, kTwccExtId, kTwccUri, ssrc);
    } else {
      out += fmt::format(
          "application/x-rtp,media=(string)audio,encoding-name=(string)OPUS,clock-rate=(int)48000,"
          "payload=(int){},{},rtcp-fb-transport-cc=(boolean)true,extmap-{}=(string){},ssrc=(uint){}",
          v.pt, v.fmtp, kTwccExtId, kTwccUri, ssrc);
    }
  }
  return out;
}

// Follows the order of the formats in the answer, so the peer's preference decides: with "98 96",
// both mapped to H264, the result is 98. A number counts only when it is in our table and an
// rtpmap of the section gives it the wanted codec name.
Result<int> negotiated_pt(const GstSDPMedia* media, TrackKind kind) {
  const char* want = kind == TrackKind::Video ? "H264" : "opus";
  // Port 0 is how an SDP answer turns a section down, whatever formats it still lists.
  if (gst_sdp_media_get_port(media) == 0) {
    return Error(fmt::format("the answer rejected the {} section", kind_name(kind)));
  }
  for (guint i = 0; i < gst_sdp_media_formats_len(media); ++i) {
    // Text that is no number becomes 0, which no variant uses, so it is passed over below.
    const int pt = std::atoi(gst_sdp_media_get_format(media, i));
    bool offered = false;
    for (const Variant& v : variants(kind)) offered = offered || v.pt == pt;
    if (!offered) continue;
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
      if (attr->key == nullptr || attr->value == nullptr || std::strcmp(attr->key, "rtpmap") != 0) continue;
      std::string_view value(attr->value);  // "<pt> <name>/<rate>[/<channels>]"
      const auto sp = value.find(' ');
      // For "96 H264/90000" the part before the space must be the number at hand; the part after
      // it, cut at the slash, leaves "H264".
      if (sp == std::string_view::npos || std::atoi(std::string(value.substr(0, sp)).c_str()) != pt) continue;
      std::string_view name = value.substr(sp + 1);
      name = name.substr(0, name.find('/'));
      if (iequals(name, want)) return pt;
    }
  }
  return Error(fmt::format("the answer accepts none of the offered {} formats", kind_name(kind)));
}

namespace {

// The format number an "a=rtpmap"/"a=fmtp" value starts with, or -1.
int leading_pt(std::string_view value) {
  // A value without a space, or one that begins with it, has no number to read.
  const auto sp = value.find(' ');
  if (sp == std::string_view::npos || sp == 0) return -1;
  int pt = 0;
  for (char c : value.substr(0, sp)) {
    if (c < '0' || c > '9') return -1;
    pt = pt * 10 + (c - '0');
    // 127 is the largest value of RTP's 7-bit payload type. Testing after every digit also stops a
    // long run of digits before pt can overflow.
    if (pt > 127) return -1;
  }
  return pt;
}

// Whether an a=fmtp value ("<pt> a=1;b=2") has the parameter `param`.
bool has_parameter(std::string_view fmtp, std::string_view param) {
  const auto sp = fmtp.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view rest = fmtp.substr(sp + 1);
  while (!rest.empty()) {
    const auto end = rest.find(';');
    std::string_view item = rest.substr(0, end);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // Whole items are compared, so "apt=9" does not match "apt=96".
    if (item == param) return true;
    // Needed to end the loop on the last item: npos + 1 wraps to 0, and rest would stay the same
    // for ever.
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
  }
  return false;
}

}  // namespace

// Joins two attributes through the retransmission format's own number. For pt 96, "fmtp:102
// apt=96" yields 102, and "rtpmap:102 rtx/90000" then confirms it. The inner loop starts from the
// first attribute again because the rtpmap may stand before or after the fmtp.
bool has_rtx_for(const GstSDPMedia* media, int pt) {
  const std::string apt = fmt::format("apt={}", pt);
  for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
    const GstSDPAttribute* fmtp = gst_sdp_media_get_attribute(media, a);
    if (fmtp->key == nullptr || fmtp->value == nullptr || std::strcmp(fmtp->key, "fmtp") != 0) continue;
    const int rtx_pt = leading_pt(fmtp->value);
    if (rtx_pt < 0 || !has_parameter(fmtp->value, apt)) continue;
    for (guint m = 0; m < gst_sdp_media_attributes_len(media); ++m) {
      const GstSDPAttribute* map = gst_sdp_media_get_attribute(media, m);
      if (map->key == nullptr || map->value == nullptr || std::strcmp(map->key, "rtpmap") != 0) continue;
      const std::string_view value(map->value);
      if (leading_pt(value) != rtx_pt) continue;
      // leading_pt returned a number here, so the value is known to contain a space.
      const std::string_view name = value.substr(value.find(' ') + 1);
      if (iequals(name.substr(0, name.find('/')), "rtx")) return true;
    }
  }
  return false;
}

bool accepts_transport_cc(const GstSDPMedia* media) {
  for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
    const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
    if (attr->key == nullptr || attr->value == nullptr || std::strcmp(attr->key, "extmap") != 0) continue;
    // "<id>[/<direction>] <uri> [<attributes>]"
    std::string_view value(attr->value);
    const auto sp = value.find(' ');
    if (sp == std::string_view::npos) continue;
    // The first cut drops the id and any direction, the next one drops any attributes after the
    // URI.
    value = value.substr(sp + 1);
    if (value.substr(0, value.find(' ')) == kTwccUri) return true;
  }
  return false;
}

// Parses the offer's own caps text again, so the bound variant keeps the fields that were offered.
// The result is empty when that text does not parse or no variant has the number pt.
gst::CapsPtr bound_caps(TrackKind kind, uint32_t ssrc, int pt, bool transport_cc) {
  gst::CapsPtr all(gst_caps_from_string(offer_caps(kind, ssrc).c_str()));
  if (!all) return {};
  for (guint i = 0; i < gst_caps_get_size(all.get()); ++i) {
    // Stays -1 when the structure has no integer payload, so such a structure is skipped.
    int p = -1;
    gst_structure_get_int(gst_caps_get_structure(all.get(), i), "payload", &p);
    if (p != pt) continue;
    // The copy is a new caps object holding just this structure, which allows its fields to be
    // removed below.
    gst::CapsPtr one(gst_caps_copy_nth(all.get(), i));
    if (!transport_cc) {
      GstStructure* s = gst_caps_get_structure(one.get(), 0);
      gst_structure_remove_fields(s, fmt::format("extmap-{}", kTwccExtId).c_str(), "rtcp-fb-transport-cc", nullptr);
    }
    return one;
  }
  return {};
}

// Copies each section's attributes into a list, edits them there, then empties the section and
// adds them back in the same order. The strings must be copies, since removing an attribute frees
// the originals.
void name_tracks(GstSDPMessage* sdp) {
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
    const std::string_view kind = gst_sdp_media_get_media(media);
    const std::string msid = fmt::format("{} {}", kStreamId, kind == "video" ? kVideoTrackId : kAudioTrackId);
    std::vector<std::pair<std::string, std::string>> attrs;
    bool has_msid = false;
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
      std::string key = attr->key != nullptr ? attr->key : "";
      std::string value = attr->value != nullptr ? attr->value : "";
      if (key == "msid") {
        value = msid;
        has_msid = true;
      } else if (key == "ssrc") {
        // "1234 msid:a b" becomes "1234 msid:corvel corvel-video" in the video section; ssrc lines
        // without an msid, such as cname, keep their text.
        const auto at = value.find(" msid:");
        if (at != std::string::npos) value = value.substr(0, at) + " msid:" + msid;
      }
      const std::pair<std::string, std::string> entry{key, value};
      // Compared after the renaming, so lines that differed only in their msid also collapse into
      // one. Repeats of other keys are kept.
      if (key == "ssrc" && std::find(attrs.begin(), attrs.end(), entry) != attrs.end()) continue;
      attrs.push_back(entry);
    }
    if (!has_msid) attrs.emplace_back("msid", msid);
    while (gst_sdp_media_attributes_len(media) > 0) gst_sdp_media_remove_attribute(media, 0);
    for (auto& [key, value] : attrs)
      gst_sdp_media_add_attribute(media, key.c_str(), value.empty() ? nullptr : value.c_str());
  }
}

// A fingerprint may stand at session level or within a section, so both are searched. Replacing in
// place leaves count and order alone, which keeps the loop indexes valid.
void set_fingerprint(GstSDPMessage* sdp, std::string_view fingerprint) {
  const std::string value = fmt::format("sha-256 {}", fingerprint);
  for (guint i = 0; i < gst_sdp_message_attributes_len(sdp); ++i) {
    if (std::strcmp(gst_sdp_message_get_attribute(sdp, i)->key, "fingerprint") != 0) continue;
    GstSDPAttribute attr;
    gst_sdp_attribute_set(&attr, "fingerprint", value.c_str());
    gst_sdp_message_replace_attribute(sdp, i, &attr);
  }
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
      if (std::strcmp(gst_sdp_media_get_attribute(media, i)->key, "fingerprint") != 0) continue;
      GstSDPAttribute attr;
      gst_sdp_attribute_set(&attr, "fingerprint", value.c_str());
      gst_sdp_media_replace_attribute(media, i, &attr);
    }
  }
}

void log_answer_codecs(std::string_view answer_sdp) {
  auto logger = log::get(log::kWebrtc);
  size_t pos = 0;
  while (pos <= answer_sdp.size()) {
    size_t end = answer_sdp.find('\n', pos);
    // The last line may lack a newline; it then runs to the end of the text, and the test at the
    // bottom ends the loop.
    if (end == std::string_view::npos) end = answer_sdp.size();
    std::string_view line = answer_sdp.substr(pos, end - pos);
    if (end < answer_sdp.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (starts_with(line, "a=fmtp:") && line.find("profile-level-id") != std::string_view::npos) {
      logger->info("[Trellicast] WHEP answer fmtp: {}", line);
    } else if (starts_with(line, "a=rtpmap:") && line.find("H264") != std::string_view::npos) {
      logger->info("[Trellicast] WHEP answer rtpmap: {}", line);
    }
    if (end == answer_sdp.size()) break;
    pos = end + 1;
  }
}

// Goes from the cheapest test to the most specific, and the first failure decides the error
// returned.
Result<CheckedAnswer> check_answer(std::string_view answer_sdp) {
  // GStreamer's SDP parser takes almost any text; an answer must at least
  // begin with its version line and carry media sections.
  const std::string text(answer_sdp);
  // Leading blanks and empty lines are tolerated, but the version line must end right after the 0:
  // "v=01" is refused.
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos ||
      (text.compare(first, 4, "v=0\n") != 0 && text.compare(first, 5, "v=0\r\n") != 0)) {
    return Error("SDP parse error: the answer does not start with \"v=0\"");
  }
  GstSDPMessage* raw = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &raw) != GST_SDP_OK || raw == nullptr) {
    if (raw != nullptr) gst_sdp_message_free(raw);
    return Error("SDP parse error: the answer is not a valid SDP description");
  }
  if (gst_sdp_message_medias_len(raw) == 0) {
    gst_sdp_message_free(raw);
    return Error("SDP parse error: the answer has no media sections");
  }
  CheckedAnswer out;
  // The description takes over raw here. Before this point each error path frees raw itself; after
  // it, out releases the message on return.
  out.description.reset(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, raw));
  const GstSDPMessage* sdp = out.description->sdp;
  // The count is checked before sections 0 and 1 are fetched by index below.
  if (gst_sdp_message_medias_len(sdp) != 2) {
    return Error(fmt::format("the answer has {} media sections instead of 2", gst_sdp_message_medias_len(sdp)));
  }
  auto video_pt = negotiated_pt(gst_sdp_message_get_media(sdp, 0), TrackKind::Video);
  if (!video_pt) return video_pt.take_error();
  auto audio_pt = negotiated_pt(gst_sdp_message_get_media(sdp, 1), TrackKind::Audio);
  if (!audio_pt) return audio_pt.take_error();
  out.video_pt = *video_pt;
  out.audio_pt = *audio_pt;
  // Needs the payload type stored just above, because the apt parameter is matched against it.
  out.video_rtx = has_rtx_for(gst_sdp_message_get_media(sdp, 0), out.video_pt);
  out.video_twcc = accepts_transport_cc(gst_sdp_message_get_media(sdp, 0));
  out.audio_twcc = accepts_transport_cc(gst_sdp_message_get_media(sdp, 1));
  return out;
}

}  // namespace trellicast
