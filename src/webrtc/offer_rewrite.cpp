/*
 * Splits the offer into lines, finds the Opus a=fmtp line of an audio section, appends the
 * parameters it lacks and joins everything with CR LF. The line is recognised by the payload type
 * that an earlier a=rtpmap in the same section gave to Opus. Without such a line only the line
 * endings change.
 */
#include "webrtc/offer_rewrite.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

namespace trellicast {

namespace {

constexpr std::string_view kOpusParams[] = {
    "stereo=1",       "sprop-stereo=1", "maxaveragebitrate=256000", "maxplaybackrate=48000",
    "useinbandfec=1", "usedtx=0",       "cbr=1",
};

std::string to_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view key_of(std::string_view piece) { return piece.substr(0, piece.find('=')); }

}  // namespace

std::string munge_offer_sdp(std::string_view offer) {
  // CR LF → LF, then a lone CR → LF; split at LF keeping empty lines.
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < offer.size(); ++i) {
    char c = offer[i];
    if (c == '\r') {
      if (i + 1 < offer.size() && offer[i + 1] == '\n') ++i;
      // A final line end leaves an empty last entry, which lets the join restore it: "a" plus LF
      // becomes "a" and "", then "a" plus CR LF.
      lines.emplace_back();
    } else if (c == '\n') {
      lines.emplace_back();
    } else {
      lines.back().push_back(c);
    }
  }

  bool in_audio = false;
  std::optional<std::string> opus_pt;
  std::optional<size_t> fmtp_index;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.starts_with("m=")) {
      in_audio = line.starts_with("m=audio");
      // Payload types belong to one media section, so the number must not carry over into the
      // next.
      opus_pt.reset();
      continue;
    }
    if (!in_audio) continue;
    constexpr std::string_view kRtpmap = "a=rtpmap:";
    if (line.starts_with(kRtpmap) && to_lower(line).find("opus/48000") != std::string::npos) {
      size_t end = kRtpmap.size();
      while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
      if (end > kRtpmap.size()) opus_pt = std::string(line.substr(kRtpmap.size(), end - kRtpmap.size()));
    }
    // The trailing space keeps payload type 11 from matching 111. If several lines match, the last
    // one is extended.
    if (opus_pt && line.starts_with("a=fmtp:" + *opus_pt + " ")) fmtp_index = i;
  }

  if (fmtp_index) {
    std::string& line = lines[*fmtp_index];
    std::string_view params = std::string_view(line).substr(line.find(' ') + 1);
    std::vector<std::string> keys;
    for (size_t start = 0;;) {
      size_t semi = params.find(';', start);
      keys.emplace_back(key_of(params.substr(start, semi == std::string_view::npos ? semi : semi - start)));
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
    std::string extra;
    for (std::string_view p : kOpusParams) {
      // A key already present keeps its value: "minptime=10;useinbandfec=1" gains the other six
      // parameters only.
      if (std::find(keys.begin(), keys.end(), key_of(p)) == keys.end()) extra.append(";").append(p);
    }
    line += extra;
  }

  std::string out;
  // All seven parameters with their semicolons take 101 characters, so the spare room covers them.
  out.reserve(offer.size() + 160);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += lines[i];
  }
  return out;
}

}  // namespace trellicast
