// The peer's RTCP read into congestion feedback: REMB, loss and round trip of
// the report blocks about our streams, and compounds that do not add up.

#include "webrtc/rtcp_feedback.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "webrtc/retransmission_meter.h"
#include "webrtc/sdp.h"
#include "webrtc/tracks.h"

namespace trellicast {
namespace {

// The router is built with kVideo and kAudio as our streams. kPeer signs the RTCP that arrives,
// and kOther is a stream of neither, used to check that it is ignored.
constexpr uint32_t kVideo = 0x11111111;
constexpr uint32_t kAudio = 0x22222222;
constexpr uint32_t kPeer = 0x99999999;
constexpr uint32_t kOther = 0x33333333;

using Bytes = std::vector<uint8_t>;

// Network byte order, highest byte first: the shifts run 24, 16, 8, 0, so 0x11223344 becomes 11 22
// 33 44.
void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// A packet with its header; the length is filled in from the body.
Bytes packet(uint8_t count, uint8_t type, const Bytes& body) {
  Bytes b = {static_cast<uint8_t>(0x80 | count), type, 0, 0};
  b.insert(b.end(), body.begin(), body.end());
  // RTCP counts the length in 32-bit words less one. A receiver report with one block is 4 + 4 +
  // 24 = 32 bytes, which gives 7. The body must be a multiple of 4 bytes, or the division drops
  // the rest and the length comes out short.
  const size_t words = b.size() / 4 - 1;
  b[2] = static_cast<uint8_t>(words >> 8);
  b[3] = static_cast<uint8_t>(words);
  return b;
}

// An lsr of 0 is RTCP's way to say that no sender report has arrived yet, so blocks left at the
// defaults are expected to give a loss but no round trip.
struct Block {
  uint32_t ssrc;
  uint8_t fraction;
  uint32_t lsr = 0;
  uint32_t dlsr = 0;
};

Bytes blocks(const std::vector<Block>& bs) {
  Bytes b;
  for (const Block& x : bs) {
    put32(b, x.ssrc);
    b.insert(b.end(), {x.fraction, 0, 0, 3});  // fraction, cumulative lost
    put32(b, 1000);                            // highest sequence
    put32(b, 7);                               // jitter
    put32(b, x.lsr);
    put32(b, x.dlsr);
  }
  return b;
}

// The header's count is the number of blocks. It has five bits, so more than 31 blocks would spill
// into the padding and version bits.
Bytes rr(const std::vector<Block>& bs, uint32_t from = kPeer) {
  Bytes body;
  put32(body, from);
  const Bytes bl = blocks(bs);
  body.insert(body.end(), bl.begin(), bl.end());
  return packet(static_cast<uint8_t>(bs.size()), 201, body);
}

// The NTP time goes out as two words, seconds then fraction. A peer quotes the middle 32 bits of
// it as the LSR, which is what the router has to match later.
Bytes sr(uint32_t ssrc, uint64_t ntp, const std::vector<Block>& bs = {}) {
  Bytes body;
  put32(body, ssrc);
  put32(body, static_cast<uint32_t>(ntp >> 32));
  put32(body, static_cast<uint32_t>(ntp));
  put32(body, 90000);  // RTP time
  put32(body, 10);     // packets
  put32(body, 12000);  // octets
  const Bytes bl = blocks(bs);
  body.insert(body.end(), bl.begin(), bl.end());
  return packet(static_cast<uint8_t>(bs.size()), 200, body);
}

// The exponent takes six bits and the mantissa eighteen, so they share the sixth byte. For
// exponent 3 and mantissa 100'000 (0x186A0) the last three bytes are 0x0D, 0x86, 0xA0: 3 << 2 with
// the mantissa's top two bits, 01, below it.
Bytes remb_fci(uint8_t exp, uint32_t mantissa, const std::vector<uint32_t>& ssrcs) {
  Bytes f = {'R', 'E', 'M', 'B', static_cast<uint8_t>(ssrcs.size()),
             static_cast<uint8_t>(exp << 2 | (mantissa >> 16 & 3)), static_cast<uint8_t>(mantissa >> 8),
             static_cast<uint8_t>(mantissa)};
  for (uint32_t s : ssrcs) put32(f, s);
  return f;
}

// In feedback packets the header's count field holds the format instead, here 15 under type 206.
Bytes remb(uint8_t exp, uint32_t mantissa, const std::vector<uint32_t>& ssrcs) {
  Bytes body;
  put32(body, kPeer);
  put32(body, 0);  // media SSRC: unused by REMB
  const Bytes f = remb_fci(exp, mantissa, ssrcs);
  body.insert(body.end(), f.begin(), f.end());
  return packet(15, 206, body);
}

// Format 1 of type 206 has no data after the two SSRCs, so this is the shortest feedback packet
// that is well formed.
Bytes pli(uint32_t media) {
  Bytes body;
  put32(body, kPeer);
  put32(body, media);
  return packet(1, 206, body);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Keeps the calls in order, so comparing the vectors also checks how many came and in what order.
// The tests read them right after on_received, and so rely on the router calling the sink before
// it returns.
class RecordingSink : public congestion::FeedbackSink {
 public:
  struct Report {
    double fraction_lost;
    std::optional<int64_t> rtt_us;
    // Exact comparison of doubles works here because the expected losses are n/256, which a double
    // holds without rounding.
    bool operator==(const Report&) const = default;
  };
  void on_transport_feedback(std::span<const congestion::PacketFeedback>) override {}
  void on_remb(int64_t bps) override { rembs.push_back(bps); }
  void on_receiver_report(double fraction_lost, std::optional<int64_t> rtt_us) override {
    reports.push_back({fraction_lost, rtt_us});
  }
  std::vector<int64_t> rembs;
  std::vector<Report> reports;
};

using Report = RecordingSink::Report;

// NTP times whose middle 32 bits are easy to write into an LSR.
constexpr uint64_t kNtp1 = 0x0000'1234'5678'0000;
// As LSRs the two are 0x1234'5678 and 0x1234'9999.
constexpr uint64_t kNtp2 = 0x0000'1234'9999'0000;

// Each case gets a new router that is first told of our sender reports and then given one received
// compound. The audio round trip, for example, is 2.000 s - 1.100 s - 0.250 s (16384/65536) =
// 650'000 us. A REMB counts when one of its SSRCs is ours or when it names none; its value is
// mantissa << exponent, so 100'000 << 3 gives 800'000.
TEST(RtcpFeedbackRouter, PassesOnRembAndTheReportsAboutOurStreams) {
  struct Case {
    const char* name;
    Bytes received;
    std::vector<int64_t> rembs;
    std::vector<Report> reports;
  };
  // Our sender reports left at 1.000 s (video, kNtp1) and 1.100 s (audio, kNtp2);
  // the peer's RTCP arrives at 2.000 s.
  const Case cases[] = {
      {"a report block about our video: loss in 1/256",
       rr({{kVideo, 64}}),
       {},
       {{0.25, std::nullopt}}},
      {"blocks about another sender's stream are not ours",
       rr({{kOther, 200}, {kAudio, 0}}),
       {},
       {{0.0, std::nullopt}}},
      {"round trip: arrival - our send time - the peer's hold (0.5 s = 32768/65536)",
       rr({{kVideo, 0, 0x1234'5678, 32768}, {kAudio, 0, 0x1234'9999, 65536 / 4}}),
       {},
       {{0.0, 500'000}, {0.0, 650'000}}},
      {"an LSR of a report we never sent, or for another stream, gives no round trip",
       rr({{kVideo, 0, 0x1234'0001, 0}, {kAudio, 0, 0x1234'5678, 0}}),
       {},
       {{0.0, std::nullopt}, {0.0, std::nullopt}}},
      {"a hold longer than the whole round trip gives none",
       rr({{kVideo, 0, 0x1234'5678, 65536 * 2}}),
       {},
       {{0.0, std::nullopt}}},
      {"report blocks inside the peer's own sender report count too",
       sr(kPeer, kNtp2, {{kVideo, 128}}),
       {},
       {{0.5, std::nullopt}}},
      {"REMB naming our video, naming no stream, naming only others",
       cat({remb(3, 100'000, {kVideo}), remb(0, 5000, {}), remb(10, 1, {kOther})}),
       {800'000, 5000},
       {}},
      {"a compound of RR, REMB and PLI",
       cat({rr({{kVideo, 26}}), remb(1, 150'000, {kAudio, kVideo}), pli(kVideo)}),
       {300'000},
       {{26 / 256.0, std::nullopt}}},
      {"payload-specific feedback of format 15 that is not REMB", packet(15, 206, cat({Bytes(8, 0), Bytes{'G', 'O', 'O', 'G'}})), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<RecordingSink>();
    RtcpFeedbackRouter router(sink, kVideo, kAudio);
    // kOther's report carries the same NTP time as the audio one but leaves 100 ms earlier.
    // Matching on the time alone could take this one and give audio 750'000 us instead of 650'000.
    router.on_sent(cat({sr(kVideo, kNtp1), sr(kOther, kNtp2)}), 1'000'000);
    router.on_sent(sr(kAudio, kNtp2), 1'100'000);
    router.on_received(c.received, 2'000'000);
    EXPECT_EQ(sink->rembs, c.rembs);
    EXPECT_EQ(sink->reports, c.reports);
  }
}

// Some cases put a valid packet in front of the broken one and still expect an empty sink: the
// whole compound has to be checked before anything in it is passed on.
TEST(RtcpFeedbackRouter, DropsCompoundsThatDoNotAddUpWhole) {
  // On its own this gives a report of 0.25, so an empty sink in the cases made from it comes from
  // the one change.
  const Bytes good = rr({{kVideo, 64}});
  Bytes bad_version = good;
  bad_version[0] = 0x40 | 1;
  Bytes too_long = good;
  too_long[3] += 1;  // one word beyond the buffer
  Bytes too_many_blocks = good;
  // The count now promises two blocks, 4 + 48 bytes, while the body holds 28.
  too_many_blocks[0] = 0x80 | 2;
  Bytes bad_padding = packet(0, 201, {0, 0, 0, 1, 0, 0, 0, 9});
  bad_padding[0] |= 0x20;  // the last byte says 9 bytes of padding, more than the body
  Bytes remb_short_of_ssrcs = remb(1, 1, {kVideo});
  // The index is 4 header bytes and 8 for the two SSRCs, then 4 for the letters REMB, which leads
  // to the SSRC count.
  remb_short_of_ssrcs[12 + 4] = 5;  // claims 5 SSRCs, carries 1
  const Bytes cases[] = {
      {},
      {0x80, 201},
      bad_version,
      too_long,
      too_many_blocks,
      cat({good, Bytes{0x81}}),  // a stray byte after a good packet
      cat({good, bad_padding}),
      cat({remb_short_of_ssrcs}),
      packet(1, 206, {0, 0, 0, 1}),  // feedback without its media SSRC
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto sink = std::make_shared<RecordingSink>();
    RtcpFeedbackRouter router(sink, kVideo, kAudio);
    router.on_received(cases[i], 1);
    EXPECT_TRUE(sink->rembs.empty());
    EXPECT_TRUE(sink->reports.empty());
  }
  // Padding that fits is allowed.
  Bytes padded = packet(1, 201, cat({Bytes{0x99, 0x99, 0x99, 0x99}, blocks({{kVideo, 64}}), Bytes{0, 0, 0, 4}}));
  // Sets the padding bit. The last byte, 4, counts itself, so the padding is exactly the final
  // word and the one block before it must still be read.
  padded[0] |= 0x20;
  auto sink = std::make_shared<RecordingSink>();
  RtcpFeedbackRouter router(sink, kVideo, kAudio);
  router.on_received(padded, 1);
  EXPECT_EQ(sink->reports, (std::vector<Report>{{0.25, std::nullopt}}));
}

// Sends one report more than the router keeps, so the first must be forgotten while the last still
// gives a round trip.
TEST(RtcpFeedbackRouter, RemembersOnlyTheLatestSenderReports) {
  auto sink = std::make_shared<RecordingSink>();
  RtcpFeedbackRouter router(sink, kVideo, kAudio);
  // Report i has the LSR i + 1, as a 0 would mean no report at all, and leaves i ms after the
  // first.
  for (uint32_t i = 0; i <= RtcpFeedbackRouter::kSentReports; ++i) {
    router.on_sent(sr(kVideo, uint64_t{i + 1} << 16), 1'000'000 + i * 1000);
  }
  // LSR 1 is the report pushed out. kSentReports + 1 is the newest, sent at 1'000'000 +
  // kSentReports * 1000 us, and with no hold its round trip is 2'000'000 less that.
  router.on_received(rr({{kVideo, 0, 1, 0}, {kVideo, 0, RtcpFeedbackRouter::kSentReports + 1, 0}}), 2'000'000);
  EXPECT_EQ(sink->reports,
            (std::vector<Report>{{0.0, std::nullopt}, {0.0, 1'000'000 - RtcpFeedbackRouter::kSentReports * 1000}}));
}

// The kinds a receiver sends, as counted for the once-a-second debug line:
// NACK and transport-wide feedback sit beside the reports in one compound.
TEST(RtcpParse, VisitsEveryFeedbackMessageByTypeAndFormat) {
  struct Kinds : rtcp::Visitor {
    std::vector<std::pair<int, int>> seen;
    void feedback(uint8_t type, uint8_t format) override { seen.emplace_back(type, format); }
  } v;
  // Two SSRCs and one word of data serve for both type 205 packets, since only type and format are
  // looked at here.
  Bytes fb_body;
  put32(fb_body, kPeer);
  put32(fb_body, kVideo);
  put32(fb_body, 0x00010000);  // one FCI word
  const Bytes compound = cat({rr({{kVideo, 0}}), packet(1, 205, fb_body), packet(15, 205, fb_body), pli(kVideo),
                              remb(2, 1000, {kVideo})});
  // The receiver report in front is type 201, not feedback, so it must be parsed without showing
  // up in `seen`.
  ASSERT_TRUE(rtcp::parse_compound(compound, v));
  EXPECT_EQ(v.seen, (std::vector<std::pair<int, int>>{{205, 1}, {205, 15}, {206, 1}, {206, 15}}));
}

// An 18-bit mantissa shifted by 45 just fits the 63 value bits of int64_t; one step more must give
// the maximum instead of wrapping. A mantissa of 0 stays 0 even at exponent 63, so the exponent
// alone cannot decide what overflows.
TEST(RembFci, BitrateIsMantissaShiftedByExponent) {
  struct Case {
    uint8_t exp;
    uint32_t mantissa;
    int64_t bps;
  } cases[] = {
      {0, 0, 0},
      {0, 0x3ffff, 0x3ffff},
      {6, 39062, 2'499'968},
      {45, 0x3ffff, int64_t{0x3ffff} << 45},
      {46, 0x3ffff, std::numeric_limits<int64_t>::max()},  // past 63 bits
      {63, 1, std::numeric_limits<int64_t>::max()},
      {63, 0, 0},
  };
  for (const Case& c : cases) {
    const Bytes fci = remb_fci(c.exp, c.mantissa, {kVideo, kAudio});
    auto r = rtcp::parse_remb_fci(fci);
    ASSERT_TRUE(r) << int(c.exp);
    EXPECT_EQ(r->bitrate_bps, c.bps) << int(c.exp) << " " << c.mantissa;
    // kAudio is the second SSRC written, so finding it shows that the search goes past the first.
    EXPECT_EQ(r->ssrc_count(), 2u);
    EXPECT_TRUE(r->names(kAudio));
    EXPECT_FALSE(r->names(kOther));
  }
  // One byte short of the eight fixed ones, then full length with a wrong identifier.
  EXPECT_FALSE(rtcp::parse_remb_fci(Bytes{'R', 'E', 'M', 'B', 0, 0, 0}));
  EXPECT_FALSE(rtcp::parse_remb_fci(Bytes{'R', 'E', 'M', 'X', 0, 0, 0, 1}));
}

// The value is seconds times 2^18, kept to 24 bits: 64.25 s leaves 0.25 s, or 1 << 16. At
// 63'999'999 us the fraction must be cut off, as rounding up would reach 64 s and wrap to 0. The
// last case is a thousand hours plus a second; 3'600'000 is a multiple of 64, so only the second
// remains.
TEST(AbsSendTime, SixPointEighteenSecondsWrappingEvery64) {
  struct Case {
    int64_t us;
    uint32_t value;
  } cases[] = {
      {0, 0},
      {1'000'000, 1u << 18},
      {500'000, 1u << 17},
      {63'999'999, (63u << 18) | 0x3ffff},
      {64'000'000, 0},
      {64'250'000, 1u << 16},
      {3'600'000'000'000 + 1'000'000, (3'600'000 % 64 + 1) << 18},
  };
  for (const Case& c : cases) EXPECT_EQ(abs_send_time(c.us), c.value) << c.us;
}

TEST(RetransmissionMeter, CountsPacketsOfNeitherMediaStream) {
  RetransmissionMeter meter{.video_ssrc = kVideo, .audio_ssrc = kAudio};
  // The SSRC lands in bytes 8 to 11, which is why 12 bytes are the least that can be judged. 0x90
  // is version 2 with the extension bit, and 0x40 is version 1.
  auto header = [](uint32_t ssrc, uint8_t first = 0x90) {
    Bytes h = {first, 97, 0, 1, 0, 0, 0, 0};
    put32(h, ssrc);
    return h;
  };
  // The temporary vector lives until the end of the full expression, so the pointer is good for
  // the call. The 12 is the number of header bytes, the 1200 the size of the whole packet.
  EXPECT_EQ(retransmission_bytes(header(kVideo).data(), 12, 1200, meter), 0u);
  EXPECT_EQ(retransmission_bytes(header(kAudio).data(), 12, 200, meter), 0u);
  EXPECT_EQ(retransmission_bytes(header(kOther).data(), 12, 1202, meter), 1202u);
  EXPECT_EQ(retransmission_bytes(header(kOther).data(), 11, 11, meter), 0u);  // too short to be RTP
  EXPECT_EQ(retransmission_bytes(header(kOther, 0x40).data(), 12, 1202, meter), 0u);
}

// An element's first byte holds the id in its high half and the size less one in its low half, so
// 0x22 is id 2 with 3 bytes. The extension block is two words, bytes 16 to 23, the last of them
// padding.
TEST(RetransmissionMeter, RewritesTheAbsoluteSendTimeOnly) {
  // A video packet as the track writes it: one-byte extensions, the
  // transport-wide number (id 3, 2 bytes) then the send time (id 2, 3 bytes).
  const Bytes ours = {0x90, 97, 0, 1, 0, 0, 0, 0, 0x33, 0x33, 0x33, 0x33, 0xBE, 0xDE, 0x00, 0x02,
                      0x31, 0xAA, 0xBB, 0x22, 0x01, 0x02, 0x03, 0x00, 0xC0, 0xFF};
  const uint32_t now = 0x0ABCDE;
  const size_t at = 19;  // the send time's element
  Bytes with_padding = ours;
  with_padding.insert(with_padding.begin() + 16, 0x00);  // a padding byte before the elements
  with_padding[15] = 0x02;
  // Takes out the old trailing padding byte, now at 24, so the block is still 8 bytes and only the
  // elements have moved by one.
  with_padding.erase(with_padding.begin() + 24);  // keep the block's length
  struct Case {
    const char* name;
    Bytes packet;
    bool rewritten;
    size_t value_at;
  } cases[] = {
      {"ours", ours, true, at + 1},
      {"after padding", with_padding, true, at + 2},
      {"no extension bit", [&] { Bytes b = ours; b[0] = 0x80; return b; }(), false, 0},
      {"two-byte profile", [&] { Bytes b = ours; b[12] = 0x10; b[13] = 0x00; return b; }(), false, 0},
      {"block longer than the packet", [&] { Bytes b = ours; b[15] = 0x09; return b; }(), false, 0},
      {"send time of another size", [&] { Bytes b = ours; b[at] = 0x23; return b; }(), false, 0},
      {"only the transport-wide number", [&] { Bytes b = ours; b[at] = 0x00; return b; }(), false, 0},
      {"cut inside the header", Bytes(ours.begin(), ours.begin() + 14), false, 0},
  };
  for (auto& c : cases) {
    // The rewrite works in place, so the original bytes are needed to show that a refused packet
    // was not touched.
    const Bytes before = c.packet;
    EXPECT_EQ(rewrite_extension24(c.packet.data(), c.packet.size(), kAbsSendTimeExtId, now), c.rewritten) << c.name;
    if (!c.rewritten) {
      EXPECT_EQ(c.packet, before) << c.name;
      continue;
    }
    EXPECT_EQ(Bytes(c.packet.begin() + c.value_at, c.packet.begin() + c.value_at + 3), (Bytes{0x0A, 0xBC, 0xDE}))
        << c.name;
    // Puts the three old bytes back into a copy; if it then equals the original, no other byte was
    // changed.
    Bytes rest = c.packet;
    std::copy(before.begin() + c.value_at, before.begin() + c.value_at + 3, rest.begin() + c.value_at);
    EXPECT_EQ(rest, before) << c.name << ": only the send time changes";
  }
}

}  // namespace
}  // namespace trellicast
