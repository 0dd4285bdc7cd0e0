#pragma once
// The peer's RTCP as congestion feedback: REMB, and the loss and round trip
// of the report blocks about our own two streams, into a FeedbackSink.
//
// The round trip is measured against our own clock: each sender report we
// send is remembered with the time it left, and a report block that names it
// (LSR) and says how long the peer held it (DLSR) gives now - sent - held.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "congestion/feedback_sink.h"
#include "webrtc/gst_util.h"
#include "webrtc/rtcp_parse.h"

namespace trellicast {

class RtcpFeedbackRouter {
 public:
  RtcpFeedbackRouter(std::shared_ptr<congestion::FeedbackSink> sink, uint32_t video_ssrc, uint32_t audio_ssrc);

  // Our own outgoing compound: remembers when each of our sender reports left.
  void on_sent(std::span<const uint8_t> rtcp, int64_t now_us);
  // The peer's compound: REMB naming one of our streams (or none), and report
  // blocks about our streams, go to the sink. Anything malformed is dropped.
  void on_received(std::span<const uint8_t> rtcp, int64_t now_us);

  // How many of our sender reports are remembered: a few seconds' worth.
  static constexpr size_t kSentReports = 16;

 private:
  // What the peer sent since the last debug line, by kind.
  struct Tally {
    int nack = 0, pli = 0, fir = 0, remb = 0, rr = 0, twcc = 0;
  };
  struct SentReport {
    uint32_t ssrc = 0;
    uint32_t ntp_middle = 0;
    int64_t sent_us = 0;
  };
  class Received;
  class Sent;

  bool ours(uint32_t ssrc) const { return ssrc == video_ssrc_ || ssrc == audio_ssrc_; }
  void remember(uint32_t ssrc, uint64_t ntp, int64_t now_us);
  void count(const Tally& t, int64_t now_us);
  std::optional<int64_t> round_trip_us(const rtcp::ReportBlock& block, int64_t now_us);

  const std::shared_ptr<congestion::FeedbackSink> sink_;
  const uint32_t video_ssrc_;
  const uint32_t audio_ssrc_;
  std::mutex mu_;  // sending and receiving run on different threads of rtpsession
  std::array<SentReport, kSentReports> sent_{};
  size_t next_ = 0;
  Tally tally_;
  int64_t tallied_at_us_ = 0;
};

// rtpsession's handlers feeding a router: on-sending-rtcp and
// on-receiving-rtcp of the internal session. Both ids, for disconnecting.
struct RtcpWatch {
  gulong sending = 0;
  gulong receiving = 0;
};
RtcpWatch watch_session_rtcp(GObject* session, std::shared_ptr<RtcpFeedbackRouter> router);
void unwatch_session_rtcp(GObject* session, RtcpWatch& watch);

}  // namespace trellicast
