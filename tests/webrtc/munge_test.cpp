/*
 * Checks that munge_offer_sdp adds the missing Opus parameters to the audio section's format line
 * and joins lines with CR LF. The table gives only audio lines; offer() puts the same session and
 * video part around input and expectation, so each comparison also shows that this part comes back
 * unchanged. The other tests pass whole texts, to vary line endings, put a section after the audio
 * or repeat a format line.
 */
#include <gtest/gtest.h>

#include "webrtc/offer_rewrite.h"

namespace trellicast {
namespace {

// The order matters because results are compared as text. Keys already present are left out of the
// sequence: a line with stereo=0 gets the other six, starting at sprop-stereo=1.
constexpr const char* kAllSeven =
    "stereo=1;sprop-stereo=1;maxaveragebitrate=256000;maxplaybackrate=48000;useinbandfec=1;usedtx=0;cbr=1";

// A minimal offer: video section first, then audio with the given lines.
std::string offer(const std::string& audio_lines) {
  // This part already ends its lines in CR LF, so rewriting has nothing to change in it.
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n"
         "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" +
         audio_lines;
}

// The rewrite needs an Opus rtpmap line first and a space after the payload type: "a=fmtp:111 "
// gains a semicolon and all seven keys, while "a=fmtp:111" stays as it is.
TEST(MungeOfferSdp, OpusFormatLineTable) {
  struct Case {
    const char* name;
    std::string audio;   // lines of the audio section (CR LF terminated)
    std::string want;    // the same section after rewriting
  } cases[] = {
      {"existing keys are kept and not repeated",
       "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n",
       "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1;"
       "maxaveragebitrate=256000;maxplaybackrate=48000;usedtx=0;cbr=1\r\n"},
      {"a space after the semicolon is part of the key",
       "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10; useinbandfec=1\r\n",
       "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10; useinbandfec=1;" + std::string(kAllSeven) + "\r\n"},
      {"stereo=0 stays", "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 stereo=0\r\n",
       "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 stereo=0;sprop-stereo=1;maxaveragebitrate=256000;"
       "maxplaybackrate=48000;useinbandfec=1;usedtx=0;cbr=1\r\n"},
      {"empty parameter text", "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 \r\n",
       "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 ;" + std::string(kAllSeven) + "\r\n"},
      {"no space after the payload type", "a=rtpmap:111 opus/48000/2\r\na=fmtp:111\r\n",
       "a=rtpmap:111 opus/48000/2\r\na=fmtp:111\r\n"},
      {"upper-case codec name", "a=rtpmap:111 OPUS/48000/2\r\na=fmtp:111 minptime=10\r\n",
       "a=rtpmap:111 OPUS/48000/2\r\na=fmtp:111 minptime=10;" + std::string(kAllSeven) + "\r\n"},
      {"format line before the rtpmap line", "a=fmtp:111 minptime=10\r\na=rtpmap:111 opus/48000/2\r\n",
       "a=fmtp:111 minptime=10\r\na=rtpmap:111 opus/48000/2\r\n"},
      {"no Opus rtpmap", "a=rtpmap:0 PCMU/8000\r\na=fmtp:0 x=1\r\n", "a=rtpmap:0 PCMU/8000\r\na=fmtp:0 x=1\r\n"},
      {"Opus without a format line", "a=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 nack\r\n",
       "a=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 nack\r\n"},
      {"other payload types' format lines untouched",
       "a=rtpmap:111 opus/48000/2\r\na=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111\r\na=fmtp:111 minptime=10\r\n",
       "a=rtpmap:111 opus/48000/2\r\na=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111\r\na=fmtp:111 minptime=10;" +
           std::string(kAllSeven) + "\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(munge_offer_sdp(offer(c.audio)), offer(c.want)) << c.name;
  }
}

// "a\rb\r\nc\n\nd" holds five lines: a, b, c, an empty one and d. The empty line is kept, and d
// gets no ending because the input had none.
TEST(MungeOfferSdp, LineEndings) {
  // LF-only with a final LF: same lines joined by CR LF, ending in CR LF.
  EXPECT_EQ(munge_offer_sdp("v=0\ns=-\n"), "v=0\r\ns=-\r\n");
  // A lone CR ends a line like LF; CR LF counts once.
  EXPECT_EQ(munge_offer_sdp("a\rb\r\nc\n\nd"), "a\r\nb\r\nc\r\n\r\nd");
  EXPECT_EQ(munge_offer_sdp(""), "");
  // Lines before the first m= line are never examined.
  EXPECT_EQ(munge_offer_sdp("a=rtpmap:111 opus/48000/2\na=fmtp:111 x=1\n"),
            "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 x=1\r\n");
}

TEST(MungeOfferSdp, AudioSectionFollowedByAnotherSection) {
  // The video section repeats payload type 111 on purpose: its format line must stay as it is,
  // since the Opus match ends at the next m= line.
  std::string in =
      "v=0\nm=audio 9 RTP/AVP 111\na=rtpmap:111 opus/48000/2\na=fmtp:111 minptime=10\n"
      "m=video 9 RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:111 minptime=10\n";
  std::string want =
      "v=0\r\nm=audio 9 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;" +
      std::string(kAllSeven) + "\r\nm=video 9 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:111 minptime=10\r\n";
  EXPECT_EQ(munge_offer_sdp(in), want);
}

TEST(MungeOfferSdp, OnlyTheLastMatchingFormatLineInTheAudioSectionIsRewritten) {
  // The text starts directly with m=audio, so the section must be recognised without any session
  // lines before it.
  std::string in =
      "m=audio 9 RTP/AVP 111\na=rtpmap:111 opus/48000/2\na=fmtp:111 a=1\na=fmtp:111 b=2\n";
  std::string want = "m=audio 9 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 a=1\r\na=fmtp:111 b=2;" +
                     std::string(kAllSeven) + "\r\n";
  EXPECT_EQ(munge_offer_sdp(in), want);
}

}  // namespace
}  // namespace trellicast
