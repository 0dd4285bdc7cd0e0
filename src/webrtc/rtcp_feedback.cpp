#include "webrtc/rtcp_feedback.h"

#include "common/log.h"

namespace trellicast {

class RtcpFeedbackRouter::Sent final : public rtcp::Visitor {
 public:
  Sent(RtcpFeedbackRouter& router, int64_t now_us) : router_(router), now_us_(now_us) {}
  void sender_report(uint32_t ssrc, uint64_t ntp) override {
    if (router_.ours(ssrc)) router_.remember(ssrc, ntp, now_us_);
  }

 private:
  RtcpFeedbackRouter& router_;
  const int64_t now_us_;
};

class RtcpFeedbackRouter::Received final : public rtcp::Visitor {
 public:
  Received(RtcpFeedbackRouter& router, int64_t now_us) : router_(router), now_us_(now_us) {}
  void report_block(const rtcp::ReportBlock& block) override {
    if (!router_.ours(block.ssrc)) return;
    ++tally.rr;
    router_.sink_->on_receiver_report(block.fraction_lost / 256.0, router_.round_trip_us(block, now_us_));
  }
  void remb(const rtcp::Remb& remb) override {
    if (remb.ssrc_count() != 0 && !remb.names(router_.video_ssrc_) && !remb.names(router_.audio_ssrc_)) return;
    router_.sink_->on_remb(remb.bitrate_bps);
  }
  void feedback(uint8_t packet_type, uint8_t format) override {
    const bool transport = packet_type == 205;
    if (transport && format == 1) ++tally.nack;
    if (transport && format == 15) ++tally.twcc;
    if (!transport && format == 1) ++tally.pli;
    if (!transport && format == 4) ++tally.fir;
    if (!transport && format == 15) ++tally.remb;
  }

  Tally tally;

 private:
  RtcpFeedbackRouter& router_;
  const int64_t now_us_;
};

RtcpFeedbackRouter::RtcpFeedbackRouter(std::shared_ptr<congestion::FeedbackSink> sink, uint32_t video_ssrc,
                                       uint32_t audio_ssrc)
    : sink_(std::move(sink)), video_ssrc_(video_ssrc), audio_ssrc_(audio_ssrc) {}

void RtcpFeedbackRouter::on_sent(std::span<const uint8_t> rtcp, int64_t now_us) {
  Sent v(*this, now_us);
  rtcp::parse_compound(rtcp, v);
}

void RtcpFeedbackRouter::on_received(std::span<const uint8_t> rtcp, int64_t now_us) {
  Received v(*this, now_us);
  rtcp::parse_compound(rtcp, v);
  count(v.tally, now_us);
}

void RtcpFeedbackRouter::count(const Tally& t, int64_t now_us) {
  // For interop checks: which kinds of feedback a receiver sends, about once a second.
  static const auto logger = log::get("trellicast_lib::congestion");
  if (!logger->should_log(spdlog::level::debug)) return;
  Tally due;
  {
    std::lock_guard lock(mu_);
    tally_.nack += t.nack, tally_.pli += t.pli, tally_.fir += t.fir;
    tally_.remb += t.remb, tally_.rr += t.rr, tally_.twcc += t.twcc;
    if (now_us - tallied_at_us_ < 1'000'000) return;
    tallied_at_us_ = now_us;
    due = std::exchange(tally_, Tally{});
  }
  logger->debug("[Trellicast] feedback in: nack {} pli {} fir {} remb {} rr {} twcc {}", due.nack, due.pli, due.fir,
                due.remb, due.rr, due.twcc);
}

void RtcpFeedbackRouter::remember(uint32_t ssrc, uint64_t ntp, int64_t now_us) {
  std::lock_guard lock(mu_);
  // A report block echoes only the middle 32 bits of the NTP time, so those are the key to store.
  // The oldest entry is overwritten when the ring is full, and a block that refers to it then
  // gives no round trip.
  sent_[next_] = SentReport{ssrc, rtcp::ntp_middle(ntp), now_us};
  next_ = (next_ + 1) % sent_.size();
}

std::optional<int64_t> RtcpFeedbackRouter::round_trip_us(const rtcp::ReportBlock& block, int64_t now_us) {
  if (block.last_sr == 0) return std::nullopt;  // the peer has no sender report of ours yet
  int64_t sent_us = 0;
  {
    std::lock_guard lock(mu_);
    const SentReport* found = nullptr;
    for (const SentReport& s : sent_) {
      // Unused slots hold SSRC 0, which is never one of ours.
      if (s.ssrc == block.ssrc && s.ntp_middle == block.last_sr) found = &s;
    }
    if (found == nullptr) return std::nullopt;
    sent_us = found->sent_us;
  }
  // The delay is in 1/65536 s and is widened before multiplying, which would overflow 32 bits.
  // Example: sent at 1,000,000 us, answered at 1,560,000 with a delay of 32768 (500,000 us), the
  // round trip is 60,000 us.
  const int64_t held_us = static_cast<int64_t>(block.delay_since_sr) * 1'000'000 / 65536;
  const int64_t rtt = now_us - sent_us - held_us;
  // DLSR counts in steps of about 15 us: a loopback peer can come out a little
  // below zero. Anything further below is a report that does not fit.
  constexpr int64_t kRounding = 1'000;
  if (rtt < -kRounding) return std::nullopt;
  // So -400 us becomes 0, while -2,000 us has already been rejected above.
  return rtt < 0 ? 0 : rtt;
}

namespace {

int64_t now_us() {
  return g_get_monotonic_time();
}

// The bytes are valid only while `f` runs, so it must not keep the span. A buffer that is null or
// cannot be mapped is skipped.
template <typename F>
void with_bytes(GstBuffer* buffer, F&& f) {
  GstMapInfo map;
  if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  f(std::span<const uint8_t>(map.data, map.size));
  gst_buffer_unmap(buffer, &map);
}

gboolean on_sending_rtcp(GObject*, GstBuffer* buffer, gboolean, gpointer data) {
  auto& router = *static_cast<std::shared_ptr<RtcpFeedbackRouter>*>(data);
  with_bytes(buffer, [&](std::span<const uint8_t> b) { router->on_sent(b, now_us()); });
  return FALSE;  // nothing added
}

void on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer data) {
  auto& router = *static_cast<std::shared_ptr<RtcpFeedbackRouter>*>(data);
  with_bytes(buffer, [&](std::span<const uint8_t> b) { router->on_received(b, now_us()); });
}

void destroy_router(gpointer data, GClosure*) {
  gst::destroy_user_data<std::shared_ptr<RtcpFeedbackRouter>>(data);
}

}  // namespace

// Each handler holds its own shared pointer to the router, which therefore lives at least until
// both are disconnected.
RtcpWatch watch_session_rtcp(GObject* session, std::shared_ptr<RtcpFeedbackRouter> router) {
  RtcpWatch w;
  w.sending = g_signal_connect_data(session, "on-sending-rtcp", G_CALLBACK(on_sending_rtcp),
                                    gst::to_user_data(router), destroy_router, GConnectFlags(0));
  w.receiving = g_signal_connect_data(session, "on-receiving-rtcp", G_CALLBACK(on_receiving_rtcp),
                                      gst::to_user_data(std::move(router)), destroy_router, GConnectFlags(0));
  return w;
}

void unwatch_session_rtcp(GObject* session, RtcpWatch& watch) {
  if (watch.sending != 0) g_signal_handler_disconnect(session, watch.sending);
  if (watch.receiving != 0) g_signal_handler_disconnect(session, watch.receiving);
  // Clearing the ids makes a second call do nothing.
  watch = {};
}

}  // namespace trellicast
