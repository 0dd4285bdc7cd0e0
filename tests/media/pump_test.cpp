#include "media/pump.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>

#include "support/fake_capture.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/recording_app.h"
#include "media/keyframe_requests.h"
#include "media/rtp.h"

namespace trellicast {
namespace {

using namespace std::chrono_literals;
using tc_test::eventually;

// ---------------------------------------------------------------------------
// Payloader and packets

std::vector<uint8_t> nal(uint8_t header, size_t size, uint8_t fill = 0x5a) {
  std::vector<uint8_t> n(size, fill);
  n[0] = header;
  return n;
}

std::vector<uint8_t> annex_b(const std::vector<std::vector<uint8_t>>& nals, bool short_codes = false) {
  std::vector<uint8_t> out;
  for (const auto& n : nals) {
    if (!short_codes) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

struct Rtp {
  bool marker;
  uint8_t pt;
  uint16_t seq;
  uint32_t ts;
  uint32_t ssrc;
  std::vector<uint8_t> payload;
};

Rtp parse(std::span<const uint8_t> p) {
  EXPECT_GE(p.size(), 12u);
  EXPECT_EQ(p[0], 0x80);  // v2, no padding, no extension, no CSRC
  Rtp r;
  r.marker = (p[1] & 0x80) != 0;
  r.pt = p[1] & 0x7f;
  r.seq = static_cast<uint16_t>(p[2] << 8 | p[3]);
  r.ts = static_cast<uint32_t>(p[4]) << 24 | static_cast<uint32_t>(p[5]) << 16 |
         static_cast<uint32_t>(p[6]) << 8 | p[7];
  r.ssrc = static_cast<uint32_t>(p[8]) << 24 | static_cast<uint32_t>(p[9]) << 16 |
           static_cast<uint32_t>(p[10]) << 8 | p[11];
  r.payload.assign(p.begin() + 12, p.end());
  return r;
}

// Rebuilds the NAL units from single-NAL and FU-A payloads.
std::vector<std::vector<uint8_t>> depacketize(const std::vector<Rtp>& packets) {
  std::vector<std::vector<uint8_t>> nals;
  bool in_fragment = false;
  for (const auto& r : packets) {
    const uint8_t type = r.payload[0] & 0x1f;
    if (type != 28) {
      EXPECT_FALSE(in_fragment) << "fragmented unit not ended before seq " << r.seq;
      nals.push_back(r.payload);
      continue;
    }
    const uint8_t fu = r.payload[1];
    const bool start = (fu & 0x80) != 0, end = (fu & 0x40) != 0;
    EXPECT_EQ(start, !in_fragment) << "seq " << r.seq;
    EXPECT_EQ(fu & 0x20, 0);  // reserved bit
    if (start) nals.push_back({static_cast<uint8_t>((r.payload[0] & 0xe0) | (fu & 0x1f))});
    nals.back().insert(nals.back().end(), r.payload.begin() + 2, r.payload.end());
    in_fragment = !end;
  }
  EXPECT_FALSE(in_fragment) << "last fragment has no end bit";
  return nals;
}

TEST(H264Payloader, LargeAccessUnitBecomesConsecutivePacketsWithOneTimestamp) {
  const auto sps = nal(0x67, 12, 0x42), pps = nal(0x68, 4, 0xce), idr = nal(0x65, 5000, 0x88);
  const auto aud = nal(0x09, 2, 0xf0);
  for (bool short_codes : {false, true}) {
    const auto au = annex_b({aud, sps, pps, idr}, short_codes);
    H264Payloader payloader;
    std::vector<H264Payload> payloads;
    ASSERT_TRUE(payloader.payload(au, kMaxRtpPayload, payloads).ok());
    RtpSequencer seq(65533);  // wraps inside the access unit
    RtpPacketList list;
    build_rtp_packets(payloads, seq, 123456, list);

    std::vector<Rtp> packets;
    for (size_t i = 0; i < list.size(); ++i) packets.push_back(parse(list[i]));
    ASSERT_EQ(packets.size(), 2u + 5u);  // SPS, PPS, then 5 fragments of the IDR
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].seq, static_cast<uint16_t>(65533 + i));
      EXPECT_EQ(packets[i].ts, 123456u);
      EXPECT_EQ(packets[i].marker, i + 1 == packets.size());
      EXPECT_EQ(packets[i].pt, 0);
      EXPECT_EQ(packets[i].ssrc, 0u);
      EXPECT_LE(packets[i].payload.size(), kMaxRtpPayload);
    }
    // The access unit delimiter is left out; everything else arrives intact.
    EXPECT_EQ(depacketize(packets), (std::vector<std::vector<uint8_t>>{sps, pps, idr}));
    EXPECT_EQ(seq.next(), static_cast<uint16_t>(65533 + 7));
  }
}

TEST(H264Payloader, SmallUnitsTravelWholeAndNothingToSendIsAnError) {
  H264Payloader payloader;
  std::vector<H264Payload> payloads;
  const auto p = nal(0x41, kMaxRtpPayload);  // exactly the limit: one packet
  ASSERT_TRUE(payloader.payload(annex_b({p}), kMaxRtpPayload, payloads).ok());
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].prefix_len, 0);
  EXPECT_EQ(payloads[0].body.size(), kMaxRtpPayload);

  const std::vector<uint8_t> no_start_code = {0x65, 1, 2, 3};
  const std::vector<uint8_t> only_zeros = {0, 0, 0, 1, 0, 0};
  const auto only_aud = annex_b({nal(0x09, 2)});
  for (const auto& bad : {no_start_code, only_zeros, only_aud}) {
    Status st = payloader.payload(bad, kMaxRtpPayload, payloads);
    EXPECT_FALSE(st.ok());
    EXPECT_TRUE(payloads.empty());
  }
}

TEST(MediaClock, TimestampsFromTheCommonOrigin) {
  const uint64_t origin = 7'000'000'000'000;  // hours into the host clock
  EXPECT_EQ(video_rtp_timestamp(origin, origin), 0u);
  EXPECT_EQ(video_rtp_timestamp(origin + 16'666'666, origin), 1499u);
  EXPECT_EQ(video_rtp_timestamp(origin + 1'000'000'000, origin), 90000u);
  EXPECT_EQ(video_rtp_timestamp(origin - 5'000'000, origin), 0u);  // before the origin: elapsed 0
  // 2^62 ns: the product overflows 64 bits; the 32-bit wrap is expected.
  const uint64_t big = uint64_t{1} << 62;
  EXPECT_EQ(video_rtp_timestamp(big, 0),
            static_cast<uint32_t>(static_cast<uint64_t>(static_cast<Uint128>(big) * 90000 / 1000000000)));

  EXPECT_EQ(audio_rtp_timestamp(0, origin, origin), 0u);
  EXPECT_EQ(audio_rtp_timestamp(960, origin, origin), 960u);
  EXPECT_EQ(audio_rtp_timestamp(0, origin + 10'000'000, origin), 480u);
  EXPECT_EQ(audio_rtp_timestamp(960 * 3, origin + 10'000'000, origin), 480u + 2880u);
  EXPECT_EQ(audio_rtp_timestamp(960, origin - 10'000'000, origin), 960u);
}

// ---------------------------------------------------------------------------
// The running pump

class RecordingTrack : public RtpTrack {
 public:
  Status write_rtp(std::span<const uint8_t> packet) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
    attempts_.emplace_back(packet.begin(), packet.end());
    times_.push_back(std::chrono::steady_clock::now());
    if (fail_at_ != 0 && attempts_.size() == fail_at_) return Error("transport refused the packet");
    return {};
  }
  std::vector<Rtp> attempts() const {
    std::lock_guard lock(mu_);
    std::vector<Rtp> out;
    for (const auto& a : attempts_) out.push_back(parse(a));
    return out;
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return attempts_.size();
  }
  // When each attempt was made, and its size.
  std::vector<std::chrono::steady_clock::time_point> times() const {
    std::lock_guard lock(mu_);
    return times_;
  }
  size_t bytes(size_t from) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (size_t i = from; i < attempts_.size(); ++i) n += attempts_[i].size();
    return n;
  }
  void fail_attempt(size_t n) {
    std::lock_guard lock(mu_);
    fail_at_ = n;
  }
  void set_open(bool open) {
    {
      std::lock_guard lock(mu_);
      open_ = open;
    }
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> attempts_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  size_t fail_at_ = 0;
  bool open_ = true;
};

class FeedbackQueue : public RtcpFeedbackSource {
 public:
  Result<std::vector<KeyframeRequestKind>> read_rtcp(std::stop_token stop) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return closed_ || !batches_.empty(); });
    if (!batches_.empty()) {
      auto b = std::move(batches_.front());
      batches_.pop_front();
      return b;
    }
    return Error("connection closed");
  }
  void push(std::vector<KeyframeRequestKind> batch) {
    {
      std::lock_guard lock(mu_);
      batches_.push_back(std::move(batch));
    }
    cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::vector<KeyframeRequestKind>> batches_;
  bool closed_ = false;
};

// Ticks once at start, then only when the stream ends.
class IdleTicker : public PeriodTicker {
 public:
  void wait_next_tick(const std::stop_token& stop) override {
    if (first_) {
      first_ = false;
      return;
    }
    while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
  }

 private:
  bool first_ = true;
};

constexpr uint64_t kT0 = 5'000'000'000;

class Pump : public ::testing::Test {
 protected:
  // Starts the capture through the bridge, plays the first samples through
  // the native callbacks and hands everything to the pump, as the session does.
  void start(std::vector<uint8_t> first_au, size_t first_audio_frames = 960, bool own_channels = false) {
    auto started = ScreenCapture::start(1920, 1080, 60, 8000, tc_test::FakeCapture::api());
    ASSERT_TRUE(started.ok());
    native = fake.last();
    native->video(first_au, true, kT0);
    native->audio(std::vector<float>(first_audio_frames * 2, 0.f), kT0);

    PumpInputs in;
    in.status = status;
    in.capture = started->capture;
    capture = started->capture;
    in.video_rtcp = rtcp;
    in.video_track = video;
    in.audio_track = audio;
    in.first_video = std::move(*started->video_rx.recv_for(1s).value);
    in.first_audio = std::move(*started->audio_rx.recv_for(1s).value);
    if (own_channels) {
      auto [vtx, vrx] = unbounded_channel<VideoSample>();
      auto [atx, arx] = unbounded_channel<AudioSample>();
      video_tx = std::move(vtx);
      audio_tx = std::move(atx);
      in.video_rx = std::move(vrx);
      in.audio_rx = std::move(arx);
    } else {
      in.video_rx = std::move(started->video_rx);
      in.audio_rx = std::move(started->audio_rx);
    }
    auto opus = OpusStream::create(256000);
    ASSERT_TRUE(opus.ok());
    in.opus = std::move(opus).value();
    in.stats_ticker = std::make_unique<IdleTicker>();
    in.counters = counters;
    in.pacing_target_bps = pacing_target;
    in.retransmitted_bytes = retransmitted;
    in.preset = kDefaultPreset;
    in.rate = rate;
    in.rate_period = 20ms;
    if (connect_at_start) status->mark_connected(kT0);
    pump = std::make_unique<MediaPump>(std::move(in));
  }

  // The session's stop: the stream's stop request, the workers, connection, capture.
  void stop() {
    if (!pump) return;
    status->request_stop();
    video->set_open(true);  // a write held up by the test ends
    pump->stop();
    pump.reset();
    rtcp->close();
    capture.reset();
    video_tx.close();
    audio_tx.close();
  }
  void TearDown() override { stop(); }

  tc_test::FakeCapture fake;
  tc_test::LogCapture logs;
  std::shared_ptr<tc_test::RecordingApp> app = std::make_shared<tc_test::RecordingApp>();
  StreamStatusPtr status = std::make_shared<StreamStatus>(app);
  std::shared_ptr<RecordingTrack> video = std::make_shared<RecordingTrack>();
  std::shared_ptr<RecordingTrack> audio = std::make_shared<RecordingTrack>();
  std::shared_ptr<FeedbackQueue> rtcp = std::make_shared<FeedbackQueue>();
  std::shared_ptr<PumpCounters> counters = std::make_shared<PumpCounters>();
  std::shared_ptr<ScreenCapture> capture;
  std::shared_ptr<tc_test::FakeNative> native;
  Sender<VideoSample> video_tx;
  Sender<AudioSample> audio_tx;
  std::unique_ptr<MediaPump> pump;
  bool connect_at_start = true;  // the transport is up from the first samples on
  std::shared_ptr<std::atomic<int64_t>> pacing_target;  // null: no pacing
  std::shared_ptr<std::atomic<uint64_t>> retransmitted = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<congestion::RateController> rate;  // adaptation; fixed rate when null
};

const std::vector<uint8_t> kSmallIdr = annex_b({nal(0x67, 10), nal(0x68, 4), nal(0x65, 300)});  // 3 packets

TEST_F(Pump, FirstSamplesSetTheOriginAndStartAtTimestampZero) {
  start(kSmallIdr);
  native->video(annex_b({nal(0x41, 200)}), false, kT0 + 1'000'000'000);
  ASSERT_TRUE(eventually([&] { return video->count() == 4; }, 5s));
  EXPECT_EQ(counters->media_base_ns.load(), kT0);
  // The first sample counts as one 60 fps interval.
  EXPECT_EQ(counters->video_min_interval_us.load(), 16666u);
  EXPECT_EQ(counters->video_max_interval_us.load(), 1'000'000u);
  auto v = video->attempts();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(v[static_cast<size_t>(i)].ts, 0u);
  EXPECT_EQ(v[3].ts, 90000u);
  EXPECT_EQ(v[3].seq, static_cast<uint16_t>(v[0].seq + 3));
  EXPECT_EQ(std::vector<bool>({v[0].marker, v[1].marker, v[2].marker, v[3].marker}),
            std::vector<bool>({false, false, true, true}));

  ASSERT_TRUE(eventually([&] { return audio->count() == 1; }, 5s));
  EXPECT_EQ(audio->attempts()[0].ts, 0u);
  EXPECT_EQ(logs.count("[Trellicast] audio first write_rtp dispatched"), 1u);
  // The supervisor asked for a fresh IDR at start.
  EXPECT_EQ(native->keyframe_requests(), 1);
}

TEST_F(Pump, AudioTimestampsAre960ApartWhateverTheChunkSizes) {
  start(kSmallIdr, 441);
  size_t frames = 441;
  for (size_t chunk : {1024u, 300u, 2000u, 17u, 960u, 4000u}) {
    native->audio(std::vector<float>(chunk * 2, 0.01f), kT0 + 999'999'999);  // later stamps are not used
    frames += chunk;
  }
  const size_t want = frames / 960;
  ASSERT_TRUE(eventually([&] { return audio->count() == want; }, 5s));
  auto a = audio->attempts();
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].ts, 960u * i);
    EXPECT_EQ(a[i].seq, static_cast<uint16_t>(a[0].seq + i));
    EXPECT_FALSE(a[i].marker);
    EXPECT_EQ(a[i].pt, 0);
    EXPECT_EQ(a[i].ssrc, 0u);
    EXPECT_GT(a[i].payload.size(), 0u);
  }
  EXPECT_EQ(counters->audio_packets.load(), want);
}

TEST_F(Pump, AWriteFailureDropsTheRestOfThatAccessUnitOnly) {
  video->fail_attempt(2);
  start(annex_b({nal(0x65, 5000)}));  // 5 fragments
  ASSERT_TRUE(eventually([&] { return video->count() == 2; }, 5s));
  native->video(kSmallIdr, true, kT0 + 16'666'667);
  ASSERT_TRUE(eventually([&] { return video->count() == 5; }, 5s));
  auto v = video->attempts();
  EXPECT_EQ(v[1].seq, static_cast<uint16_t>(v[0].seq + 1));
  // Packets 3 to 5 of the first unit were never written; the next unit is whole.
  EXPECT_EQ(v[2].seq, static_cast<uint16_t>(v[0].seq + 5));
  EXPECT_EQ(v[2].ts, 1500u);
  EXPECT_TRUE(v[4].marker);
  EXPECT_EQ(logs.count("[Trellicast] video write_rtp failed: transport refused the packet"), 1u);
  EXPECT_TRUE(app->events().empty());
}

TEST_F(Pump, PliAndFirInOneBatchRequestTwoKeyframes) {
  start(kSmallIdr);
  rtcp->push({KeyframeRequestKind::Pli, KeyframeRequestKind::Fir});
  ASSERT_TRUE(eventually([&] { return native->keyframe_requests() == 3; }, 5s));  // 1 at start + 2
  EXPECT_EQ(logs.count("[Trellicast] RTCP feedback requested keyframe"), 2u);
}

TEST_F(Pump, ASlowTrackHoldsSamplesBackWithoutDroppingAny) {
  video->set_open(false);
  start(kSmallIdr);
  constexpr int kUnits = 40;  // far beyond the 8-deep queue
  for (int i = 1; i < kUnits; ++i) {
    native->video(annex_b({nal(0x41, 100)}), false, kT0 + static_cast<uint64_t>(i) * 16'666'667);
  }
  std::this_thread::sleep_for(50ms);
  video->set_open(true);
  ASSERT_TRUE(eventually([&] { return video->count() == 3 + kUnits - 1; }, 5s));
  auto v = video->attempts();
  for (size_t i = 1; i < v.size(); ++i) EXPECT_EQ(v[i].seq, static_cast<uint16_t>(v[0].seq + i));
  EXPECT_EQ(counters->video_frames.load(), static_cast<uint64_t>(kUnits));
  EXPECT_EQ(counters->video_keyframes.load(), 1u);
  EXPECT_EQ(counters->video_min_interval_us.load(), 16666u);
  EXPECT_EQ(counters->video_max_interval_us.load(), 16666u);
}

TEST_F(Pump, UnsendableAccessUnitIsSkipped) {
  start(std::vector<uint8_t>{1, 2, 3, 4});  // no start code
  native->video(kSmallIdr, true, kT0);      // same stamp: a nominal interval
  ASSERT_TRUE(eventually([&] { return video->count() == 3; }, 5s));
  EXPECT_EQ(logs.count("[Trellicast] h264 payloader failed: "), 1u);
  EXPECT_EQ(counters->video_frames.load(), 2u);
  EXPECT_EQ(counters->video_max_interval_us.load(), 16666u);
  EXPECT_EQ(video->attempts()[0].ts, 0u);
}

size_t access_units(const std::vector<Rtp>& packets) {
  return static_cast<size_t>(std::count_if(packets.begin(), packets.end(), [](const Rtp& r) { return r.marker; }));
}

TEST_F(Pump, MediaCapturedBeforeTheTransportIsUpStaysUnsentAndSendingOpensWithAnIdr) {
  constexpr uint64_t kFrame = 16'666'667;
  const auto p_frame = annex_b({nal(0x41, 100)});
  connect_at_start = false;
  start(kSmallIdr);
  // Two seconds of capture while the transport comes up.
  for (uint64_t i = 1; i < 120; ++i) native->video(p_frame, false, kT0 + i * kFrame);
  for (uint64_t i = 1; i < 100; ++i) native->audio(std::vector<float>(960 * 2, 0.01f), kT0 + i * 20'000'000);
  // The backlog is taken (and not sent) before the rest arrives, so no later unit is dropped.
  uint64_t taken = 0;
  ASSERT_TRUE(eventually([&] {
    const uint64_t before = counters->video_frames_captured.load();
    std::this_thread::sleep_for(50ms);
    taken = counters->video_frames_captured.load();
    return before == taken;
  }, 5s));
  // Taken, not sent: the stats count nothing yet.
  EXPECT_EQ(counters->video_frames.load(), 0u);
  EXPECT_EQ(counters->video_bytes.load(), 0u);
  EXPECT_EQ(counters->video_keyframes.load(), 0u);
  EXPECT_EQ(counters->audio_packets.load(), 0u);
  EXPECT_EQ(counters->audio_bytes.load(), 0u);
  const uint64_t up = kT0 + 120 * kFrame;
  const int asked_before = native->keyframe_requests();
  status->mark_connected(up);

  // The first second after: the encoder answers the pump's request with an IDR.
  native->video(p_frame, false, up);
  ASSERT_TRUE(eventually([&] { return native->keyframe_requests() > asked_before; }, 5s));
  native->video(kSmallIdr, true, up + kFrame);
  for (uint64_t i = 2; i < 60; ++i) native->video(p_frame, false, up + i * kFrame);
  // The IDR sets the common time origin; sound arriving first would set it instead.
  ASSERT_TRUE(eventually([&] { return video->count() > 0; }, 5s));
  for (uint64_t i = 0; i < 60; ++i) native->audio(std::vector<float>(800 * 2, 0.01f), up + i * kFrame);

  ASSERT_TRUE(eventually([&] { return access_units(video->attempts()) >= 59 && audio->count() >= 50; }, 5s));
  std::this_thread::sleep_for(100ms);
  const auto v = video->attempts();
  EXPECT_EQ(access_units(v), 59u);  // at most one second's worth, nothing older
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v[0].payload[0] & 0x1f, 7);  // the SPS in front of the IDR
  EXPECT_EQ(v[0].ts, 0u);
  EXPECT_EQ(audio->count(), 50u);  // 48000 frames after the connection, none before
  EXPECT_EQ(audio->attempts()[0].ts, 0u);
  EXPECT_EQ(counters->video_frames.load(), 59u);  // what was sent
  EXPECT_EQ(counters->video_keyframes.load(), 1u);
  EXPECT_EQ(counters->video_frames_captured.load(), taken + 60);  // every unit taken
}

// The keyframe asked for the moment the transport came up may come from a
// picture grabbed just before it (the encoder was busy): it opens video, sent
// only now. One grabbed long before is stale: the pump asks for a fresh one.
TEST_F(Pump, AKeyframeGrabbedJustBeforeTheTransportCameUpOpensVideoAStaleOneDoesNot) {
  constexpr uint64_t kFrame = 16'666'667;
  const auto p_frame = annex_b({nal(0x41, 100)});
  struct Case {
    const char* name;
    uint64_t grabbed_before_ns;
    bool opens;
  } cases[] = {{"a frame before", kFrame, true}, {"a second before", 1'000'000'000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status = std::make_shared<StreamStatus>(app);
    video = std::make_shared<RecordingTrack>();
    rtcp = std::make_shared<FeedbackQueue>();
    counters = std::make_shared<PumpCounters>();
    connect_at_start = false;
    start(kSmallIdr);
    ASSERT_TRUE(eventually([&] { return counters->video_frames_captured.load() == 1; }, 5s));
    const uint64_t up = kT0 + 2'000'000'000;
    status->mark_connected(up);
    const int asked_before = native->keyframe_requests();
    native->video(kSmallIdr, true, up - c.grabbed_before_ns);
    native->video(p_frame, false, up + kFrame);
    ASSERT_TRUE(eventually([&] { return counters->video_frames_captured.load() == 3; }, 5s));
    if (c.opens) {
      ASSERT_TRUE(eventually([&] { return access_units(video->attempts()) == 2; }, 5s));
      EXPECT_EQ(video->attempts()[0].payload[0] & 0x1f, 7);  // the SPS in front of the IDR
    } else {
      ASSERT_TRUE(eventually([&] { return native->keyframe_requests() > asked_before; }, 5s));
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(video->count(), 0u);
    }
    stop();
  }
}

TEST_F(Pump, UnitsDroppedOnTheWayFromTheCaptureResumeWithAnIdr) {
  constexpr uint64_t kFrame = 16'666'667;
  const auto p_frame = annex_b({nal(0x41, 100)});
  video->set_open(false);
  start(kSmallIdr);
  // The IDR has reached the sender: the units below pile up behind it (a
  // drain that starts late would take the gap before the IDR and never see it).
  ASSERT_TRUE(eventually([&] { return counters->video_frames_captured.load() == 1; }, 5s));
  const int asked_before = native->keyframe_requests();
  uint64_t i = 1;
  // Far more than the sender's queue and the capture channel hold.
  for (; i < 2 * kCaptureVideoDepth + 40; ++i) native->video(p_frame, false, kT0 + i * kFrame);
  video->set_open(true);
  ASSERT_TRUE(eventually([&] { return native->keyframe_requests() > asked_before; }, 5s));
  std::this_thread::sleep_for(300ms);  // what was queued before the gap has gone out
  const size_t sent_before_idr = access_units(video->attempts());
  native->video(kSmallIdr, true, kT0 + i++ * kFrame);
  native->video(p_frame, false, kT0 + i++ * kFrame);
  ASSERT_TRUE(eventually([&] { return access_units(video->attempts()) == sent_before_idr + 2; }, 5s));
  const auto v = video->attempts();
  // After the gap, the first unit sent is the IDR (SPS first).
  const size_t idr_at = v.size() - 4;
  EXPECT_EQ(v[idr_at].payload[0] & 0x1f, 7);
  EXPECT_TRUE(v[idr_at - 1].marker);
}

// ---------------------------------------------------------------------------
// Pacing

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A 120 kB keyframe (about 100 packets) handed in while audio keeps coming
// every 20 ms: with a target its packets leave at 2.5 times the target, and
// retransmitted bytes take at most half of that budget; audio is never held
// behind it; without a target it leaves at once.
TEST_F(Pump, PacingSpreadsALargeUnitAtTwoAndAHalfTimesTheTargetAndNeverHoldsAudio) {
  struct Case {
    const char* name;
    int64_t target_bps;  // 0: none given
    uint64_t retransmitted;
  } cases[] = {
      {"no target: back to back", 0, 0},
      {"1 Mbit/s: spread at 2.5 Mbit/s", 1'000'000, 0},
      // A storm of them (100 kB at once) is charged only up to half the pacing rate, so
      // video goes on at about the pace it would have had anyway.
      {"a retransmission storm does not hold video back", 1'000'000, 100'000},
      {"a higher target spreads less", 2'000'000, 0},
  };
  const auto big = annex_b({nal(0x65, 120'000)});
  std::vector<float> tone(960 * 2);
  for (size_t k = 0; k < 960; ++k) tone[2 * k] = tone[2 * k + 1] = 0.3f * std::sin(0.05f * static_cast<float>(k));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop();
    status = std::make_shared<StreamStatus>(app);
    video = std::make_shared<RecordingTrack>();
    audio = std::make_shared<RecordingTrack>();
    rtcp = std::make_shared<FeedbackQueue>();
    counters = std::make_shared<PumpCounters>();
    retransmitted = std::make_shared<std::atomic<uint64_t>>(0);
    pacing_target = c.target_bps > 0 ? std::make_shared<std::atomic<int64_t>>(c.target_bps) : nullptr;
    start(kSmallIdr);
    ASSERT_TRUE(eventually([&] { return video->count() == 3 && audio->count() == 1; }, 5s));
    std::this_thread::sleep_for(20ms);
    counters->video_write_max_us.store(0);

    retransmitted->fetch_add(c.retransmitted);
    const auto handed = std::chrono::steady_clock::now();
    native->video(big, true, kT0 + 16'666'667);
    constexpr size_t kChunks = 5;
    for (size_t i = 0; i < kChunks; ++i) {
      native->audio(tone, kT0);
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(eventually([&] { return access_units(video->attempts()) == 2 && audio->count() == 1 + kChunks; },
                           10s));
    const auto vt = video->times();
    const double span = seconds(vt.back() - handed);
    const double video_bytes = static_cast<double>(video->bytes(3));
    const double audio_bytes = static_cast<double>(audio->bytes(1));
    if (c.target_bps == 0) {
      EXPECT_LT(span, 0.1) << "unpaced";
      continue;
    }
    const double rate = 2.5 * static_cast<double>(c.target_bps) / 8;  // bytes per second
    // Only the burst allowance (5 ms of budget) and the last packet may go ahead of the budget.
    const double least = (video_bytes - rate * 0.005 - 1300) / rate;
    const double most = (video_bytes + audio_bytes) / rate;
    EXPECT_GT(span, least * 0.95);
    EXPECT_LT(span, most * 2 + 0.1);
    // Charged in full, the storm alone would add retransmitted / rate.
    if (c.retransmitted > 0) EXPECT_LT(span, most + 0.6 * static_cast<double>(c.retransmitted) / rate);
    // Audio kept its own pace: all of it was written while the unit was still going out.
    EXPECT_LT(audio->times().back(), vt.back());
    // Waiting for the budget is not counted as write time.
    EXPECT_LT(static_cast<double>(counters->video_write_max_us.load()), span * 1e6 / 2);
  }
}

TEST_F(Pump, StopWakesASenderWaitingForItsPacingBudget) {
  pacing_target = std::make_shared<std::atomic<int64_t>>(100'000);  // the unit would take about 4 s
  start(annex_b({nal(0x65, 120'000)}));
  ASSERT_TRUE(eventually([&] { return video->count() >= 2; }, 5s));
  const auto t0 = std::chrono::steady_clock::now();
  pump->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_LT(video->count(), 50u);
  EXPECT_EQ(logs.count("[Trellicast] video sender task exiting"), 1u);
}

// ---------------------------------------------------------------------------
// Adaptation

// A controller for the default preset (1080p60, 8000 kbit/s) on a clock the test moves.
class AdaptivePump : public Pump {
 protected:
  void SetUp() override {
    auto c = congestion::RateController::create(kDefaultPreset, [this] { return now_us.load(); });
    ASSERT_TRUE(c.ok());
    rate = std::move(c).value();
  }
  std::atomic<int64_t> now_us{1'000'000'000};
};

TEST_F(AdaptivePump, TheEncoderFollowsThePlanAndTheStatsShowItsTarget) {
  start(kSmallIdr);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(native->bitrate_changes().empty()) << "at the ceiling nothing changes";
  EXPECT_EQ(counters->video_target_kbps.load(), 8000u);

  rate->on_remb(1'700'000);  // 1420 kbit/s of video: too few bits for 1080p60
  ASSERT_TRUE(eventually([&] { return counters->video_target_kbps.load() == 1420; }, 5s));
  EXPECT_EQ(native->bitrate_changes(), std::vector<uint32_t>{1420});
  EXPECT_EQ(native->frame_rate_changes(), std::vector<int32_t>{30});
  EXPECT_EQ(counters->video_target_fps.load(), 30u);
  EXPECT_NE(format_stats_line(take_stats(*counters)).find(" | target 1420 kbps"), std::string::npos);

  // A change of a per cent or two is not worth a reconfiguration; a larger one is.
  rate->on_remb(1'720'000);
  std::this_thread::sleep_for(100ms);
  rate->on_remb(1'000'000);
  ASSERT_TRUE(eventually([&] { return counters->video_target_kbps.load() == 720; }, 5s));
  EXPECT_EQ(native->bitrate_changes(), (std::vector<uint32_t>{1420, 720}));
  EXPECT_EQ(native->frame_rate_changes(), (std::vector<int32_t>{30, 20}));
  // Lifted: back to the preset's rate and frame rate.
  rate->on_remb(20'000'000);
  ASSERT_TRUE(eventually([&] { return counters->video_target_kbps.load() == 8000; }, 5s));
  EXPECT_EQ(native->frame_rate_changes().back(), 60);
  EXPECT_EQ(native->keyframe_requests(), 1) << "rate changes ask for no keyframe";
}

// Past the window in which a request is taken to be answered by the keyframe
// sent last: the default round trip (none measured) and the settling margin,
// on the real clock the pump reads.
const auto kPastKeyframeWindow = std::chrono::microseconds(congestion::RateEstimator::kDefaultRttUs +
                                                           KeyframeRequests::kSettleUs + 50'000);

TEST_F(AdaptivePump, KeyframeRequestsAreHeldWhileCongestedAndPassedOnOnceDue) {
  start(kSmallIdr);
  std::this_thread::sleep_for(kPastKeyframeWindow);  // the opening keyframe answers none of what follows
  rate->on_remb(3'000'000);  // a cut: congested for a second of the test's clock
  ASSERT_TRUE(rate->congested());
  rtcp->push({KeyframeRequestKind::Pli, KeyframeRequestKind::Pli, KeyframeRequestKind::Fir});
  const std::string held = "[Trellicast] RTCP feedback keyframe requests held while congested: ";
  ASSERT_TRUE(eventually([&] { return logs.count(held + "1 since") == 1; }, 5s));
  // A receiver's storm of requests: held, and told of in one line a second.
  const auto storm_began = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) rtcp->push({KeyframeRequestKind::Pli});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(native->keyframe_requests(), 2);  // the pump's own at start, and the first of the three
  // At most a line a second, however slow the machine: the first line, one
  // more for each second gone by, and one for where the count started.
  const auto storm_lasted = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - storm_began);
  EXPECT_LE(logs.count(held), 2u + static_cast<size_t>(storm_lasted.count())) << "a line per held request";
  std::this_thread::sleep_for(1s);
  rtcp->push({KeyframeRequestKind::Pli});
  const auto told = [&] {
    uint64_t sum = 0;
    for (const std::string& line : logs.matching(held)) sum += std::stoull(line.substr(line.find(held) + held.size()));
    return sum;
  };
  ASSERT_TRUE(eventually([&] { return told() == 23; }, 5s)) << "every held request is counted once";
  EXPECT_EQ(logs.count(held + "22 since"), 1u);
  native->video(kSmallIdr, true, kT0 + 16'666'667);  // the encoder answers
  ASSERT_TRUE(eventually([&] { return video->count() == 6; }, 5s));
  std::this_thread::sleep_for(kPastKeyframeWindow);
  EXPECT_EQ(native->keyframe_requests(), 2);

  now_us += 150'000;  // a round trip (100 ms until one is measured) later
  ASSERT_TRUE(eventually([&] { return native->keyframe_requests() == 3; }, 5s));
  EXPECT_EQ(logs.count("[Trellicast] held keyframe request passed on"), 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(native->keyframe_requests(), 3) << "the held ones went as one";
}

TEST_F(AdaptivePump, RequestsTheKeyframeUnderWayAnswersAreDropped) {
  start(kSmallIdr);
  std::this_thread::sleep_for(kPastKeyframeWindow);
  // A receiver asking again and again about one loss: the first request is
  // served, the rest wait for nothing while its keyframe is encoded and sent.
  rtcp->push({KeyframeRequestKind::Pli, KeyframeRequestKind::Pli});
  ASSERT_TRUE(eventually([&] { return native->keyframe_requests() == 2; }, 5s));
  native->video(kSmallIdr, true, kT0 + 16'666'667);
  ASSERT_TRUE(eventually([&] { return video->count() == 6; }, 5s));
  rtcp->push({KeyframeRequestKind::Pli});  // already under way when the keyframe left
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(native->keyframe_requests(), 2);
  EXPECT_FALSE(rate->congested());

  std::this_thread::sleep_for(kPastKeyframeWindow);  // a new loss
  rtcp->push({KeyframeRequestKind::Pli});
  ASSERT_TRUE(eventually([&] { return native->keyframe_requests() == 3; }, 5s));
}

TEST_F(Pump, FixedRateLeavesTheEncoderAloneAndPassesEveryRequest) {
  start(kSmallIdr);
  rtcp->push({KeyframeRequestKind::Pli, KeyframeRequestKind::Pli, KeyframeRequestKind::Pli});
  ASSERT_TRUE(eventually([&] { return native->keyframe_requests() == 4; }, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(native->bitrate_changes().empty());
  EXPECT_TRUE(native->frame_rate_changes().empty());
  EXPECT_EQ(counters->video_target_kbps.load(), 8000u);
  EXPECT_NE(format_stats_line(take_stats(*counters)).find(" | target 8000 kbps"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Interop: what the pump writes decodes with standard depayloaders.

struct GstUnref {
  void operator()(GstElement* e) const {
    gst_element_set_state(e, GST_STATE_NULL);
    gst_object_unref(e);
  }
};
using Pipeline = std::unique_ptr<GstElement, GstUnref>;

Pipeline launch(const std::string& desc) {
  gst_init(nullptr, nullptr);
  GError* err = nullptr;
  Pipeline p(gst_parse_launch(desc.c_str(), &err));
  if (err != nullptr) {
    ADD_FAILURE() << desc << ": " << err->message;
    g_error_free(err);
    return nullptr;
  }
  gst_element_set_state(p.get(), GST_STATE_PLAYING);
  return p;
}

GstAppSink* sink_of(GstElement* pipeline) {
  return GST_APP_SINK(gst_bin_get_by_name(GST_BIN(pipeline), "out"));  // caller unrefs
}

struct EncodedFrame {
  std::vector<uint8_t> au;
  bool keyframe;
};

// Real H.264 from x264: 640x360, IDR every 15 frames, big enough to fragment.
std::vector<EncodedFrame> encode_frames(int n) {
  auto p =
      launch("videotestsrc num-buffers=" + std::to_string(n) +
             " pattern=ball ! video/x-raw,width=640,height=360,framerate=60/1 ! x264enc tune=zerolatency "
             "speed-preset=ultrafast key-int-max=15 bitrate=8000 ! "
             "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline ! "
             "appsink name=out sync=false");
  std::vector<EncodedFrame> out;
  if (!p) return out;
  GstAppSink* sink = sink_of(p.get());
  while (GstSample* sample = gst_app_sink_try_pull_sample(sink, 5 * GST_SECOND)) {
    GstBuffer* buf = gst_sample_get_buffer(sample);
    GstMapInfo map;
    gst_buffer_map(buf, &map, GST_MAP_READ);
    out.push_back({std::vector<uint8_t>(map.data, map.data + map.size),
                   !GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT)});
    gst_buffer_unmap(buf, &map);
    gst_sample_unref(sample);
  }
  gst_object_unref(sink);
  return out;
}

// Feeds RTP packets (payload type and SSRC stamped, as the track does) into
// `chain` and answers the decoded buffers' sizes in bytes.
std::vector<size_t> decode_rtp(const std::string& caps, const std::string& chain,
                               const std::vector<Rtp>& packets, uint8_t pt) {
  auto p = launch("appsrc name=in format=time caps=\"" + caps + "\" ! " + chain +
                  " ! appsink name=out sync=false");
  std::vector<size_t> out;
  if (!p) return out;
  GstElement* src = gst_bin_get_by_name(GST_BIN(p.get()), "in");
  for (const auto& r : packets) {
    std::vector<uint8_t> bytes(12);
    write_rtp_header(bytes.data(), r.marker, pt, r.seq, r.ts, 0x1234abcd);
    bytes.insert(bytes.end(), r.payload.begin(), r.payload.end());
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, bytes.size(), nullptr);
    gst_buffer_fill(buf, 0, bytes.data(), bytes.size());
    gst_app_src_push_buffer(GST_APP_SRC(src), buf);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  gst_object_unref(src);
  GstAppSink* sink = sink_of(p.get());
  while (GstSample* sample = gst_app_sink_try_pull_sample(sink, 5 * GST_SECOND)) {
    out.push_back(gst_buffer_get_size(gst_sample_get_buffer(sample)));
    gst_sample_unref(sample);
  }
  gst_object_unref(sink);
  return out;
}

TEST_F(Pump, OutputDecodesWithStandardDepayloaders) {
  constexpr int kFrames = 40;
  const auto frames = encode_frames(kFrames);
  ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
  ASSERT_TRUE(frames[0].keyframe);

  size_t video_packets = 0;
  H264Payloader payloader;
  std::vector<H264Payload> payloads;
  for (const auto& f : frames) {
    ASSERT_TRUE(payloader.payload(f.au, kMaxRtpPayload, payloads).ok());
    video_packets += payloads.size();
  }
  ASSERT_GT(video_packets, static_cast<size_t>(kFrames) * 2);  // fragments were needed

  start(frames[0].au, 441);
  size_t audio_frames = 441;
  for (int i = 1; i < kFrames; ++i) {
    native->video(frames[static_cast<size_t>(i)].au, frames[static_cast<size_t>(i)].keyframe,
                  kT0 + static_cast<uint64_t>(i) * 16'666'667);
    std::vector<float> pcm(2 * 800);
    for (size_t k = 0; k < 800; ++k)
      pcm[2 * k] = pcm[2 * k + 1] = 0.3f * std::sin(0.05f * static_cast<float>(k));
    native->audio(pcm, kT0);
    audio_frames += 800;
  }
  ASSERT_TRUE(eventually([&] { return video->count() == video_packets; }, 10s));
  ASSERT_TRUE(eventually([&] { return audio->count() == audio_frames / 960; }, 10s));

  const auto pictures =
      decode_rtp("application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96",
                 "rtph264depay ! avdec_h264 ! video/x-raw,format=I420", video->attempts(), 96);
  EXPECT_EQ(pictures.size(), static_cast<size_t>(kFrames));
  for (size_t bytes : pictures) EXPECT_EQ(bytes, 640u * 360u * 3u / 2u);

  const auto sound =
      decode_rtp("application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,payload=111",
                 "rtpopusdepay ! opusdec ! audio/x-raw,format=S16LE,channels=2", audio->attempts(), 111);
  size_t decoded = 0;
  for (size_t bytes : sound) decoded += bytes / 4;
  EXPECT_EQ(decoded, audio->count() * 960);
}

// ---------------------------------------------------------------------------
// Lifecycle (run under ThreadSanitizer)

TEST_F(Pump, StopEndsEveryWorkerWithoutWaitingForItsInputsAndLetsGoOfTheCapture) {
  start(kSmallIdr);
  ASSERT_TRUE(eventually([&] { return video->count() == 3; }, 5s));
  const auto t0 = std::chrono::steady_clock::now();
  // The capture and the connection are still open: the stop request alone
  // wakes every worker, whatever it waits on.
  pump->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(status->phase(), StreamPhase::Stopping);
  EXPECT_EQ(logs.count("[Trellicast] capture loop exiting"), 1u);
  for (const char* line : {"[Trellicast] video drain task exiting", "[Trellicast] video sender task exiting",
                           "[Trellicast] audio drain task exiting", "[Trellicast] stats/IDR task exiting"}) {
    EXPECT_EQ(logs.count(line), 1u) << line;
  }
  // The pump kept no reference: the test's is the last one.
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"create", "start"}));
  capture.reset();
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"create", "start", "stop", "destroy"}));
  EXPECT_TRUE(app->events().empty());  // a stop is not an error
  pump->stop();  // again: nothing more happens
  EXPECT_EQ(logs.count("[Trellicast] capture loop exiting"), 1u);
}

TEST_F(Pump, AStreamErrorEndsTheWorkersAndTheCaptureWithinASecond) {
  start(kSmallIdr);
  ASSERT_TRUE(eventually([&] { return video->count() == 3; }, 5s));
  capture.reset();  // the pump's references are the last ones, as in a session
  // Ended: the error is reported, the page has not asked to stop (and may never).
  status->fail("Network connection failed and could not recover. Check your internet connection.");
  EXPECT_TRUE(eventually(
      [&] { return fake.calls() == std::vector<std::string>{"create", "start", "stop", "destroy"}; }, 1s));
  for (const char* line : {"[Trellicast] video drain task exiting", "[Trellicast] video sender task exiting",
                           "[Trellicast] audio drain task exiting", "[Trellicast] stats/IDR task exiting"}) {
    EXPECT_TRUE(eventually([&] { return logs.count(line) == 1u; }, 1s)) << line;
  }
}

TEST_F(Pump, AClosedSampleChannelReportsItsPipelineOnce) {
  struct Case {
    bool close_video;
    const char* error;
  } cases[] = {{true, "video pipeline stopped unexpectedly"}, {false, "audio pipeline stopped unexpectedly"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    app = std::make_shared<tc_test::RecordingApp>();
    status = std::make_shared<StreamStatus>(app);
    tc_test::LogCapture lines;
    start(kSmallIdr, 960, /*own_channels=*/true);
    if (c.close_video) {
      video_tx.close();
    } else {
      audio_tx.close();
    }
    ASSERT_TRUE(eventually([&] { return status->ending(); }, 5s));
    EXPECT_EQ(status->phase(), StreamPhase::Failed);
    auto errors = app->named(kEventStreamError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload, c.error);
    stop();
    EXPECT_EQ(app->named(kEventStreamError).size(), 1u);
    EXPECT_EQ(lines.count("[Trellicast] stream error: "), 1u);
  }
}

}  // namespace
}  // namespace trellicast
