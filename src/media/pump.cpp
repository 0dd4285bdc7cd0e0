#include "media/pump.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "common/log.h"
#include "media/clock_jump.h"
#include "media/keyframe_requests.h"
#include "media/rtp.h"
#include "media/video_pacing.h"
#include "stream/presets.h"

namespace trellicast {
namespace {

using Clock = std::chrono::steady_clock;
using congestion::RateController;

uint64_t now_ns() {
  // steady_clock is CLOCK_MONOTONIC, the host media clock of every sample.
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// After a stop, audio still queued is dropped down to what was captured this
// recently: the moment the stream carries on from.
constexpr uint64_t kAudioCatchUpNs = 100'000'000;
// Captured audio arrives every 10 ms or so; a backlog, back to back.
constexpr std::chrono::milliseconds kPacedArrival{5};

// True once for each stop the clock watch saw since the last call.
bool resumed(const std::atomic<uint64_t>& resumes, uint64_t& seen) {
  const uint64_t n = resumes.load(std::memory_order_relaxed);
  if (n == seen) return false;
  seen = n;
  return true;
}

uint64_t micros_since(Clock::time_point t0) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
}


// The sample taken during start-up first, then the channel's; nullopt once
// the channel has ended.
template <typename T>
std::optional<T> next_sample(std::optional<T>& first, Receiver<T>& rx, const std::stop_token& stop) {
  if (!first) return rx.recv(stop);
  std::optional<T> s = std::move(first);
  first.reset();
  return s;
}

// True once `s` was captured while the transport was up. What was captured
// before stays unsent: held back, it would leave as one stale burst.
template <typename Sample>
bool after_connect(const StreamStatus& status, const Sample& s) {
  const uint64_t up = status.connected_at_ns();
  return up != 0 && s.timestamp_ns >= up;
}

// The keyframe that opens video sending may have been captured this long
// before the transport came up: the one asked for at that moment can come from
// a picture grabbed just before it, while the encoder was busy.
constexpr uint64_t kOpeningKeyframeSlackNs = 100'000'000;

// True once `s` may open video sending: the transport is up, and `s` is a
// keyframe captured no longer than the slack before that.
bool opens_video(const StreamStatus& status, const VideoSample& s) {
  const uint64_t up = status.connected_at_ns();
  return up != 0 && s.keyframe && s.timestamp_ns + kOpeningKeyframeSlackNs >= up;
}

// One access unit's packets on their way to the sender.
struct VideoUnit {
  RtpPacketList packets;
  bool keyframe = false;
};

struct VideoDrain {
  StreamStatusPtr status;
  std::optional<VideoSample> first;
  Receiver<VideoSample> rx;
  Sender<VideoUnit> queue;
  std::shared_ptr<PumpCounters> counters;
  std::shared_ptr<ScreenCapture> capture;  // for the keyframe that opens (or reopens) the stream
  std::shared_ptr<const std::atomic<uint64_t>> resumes;  // the clock watch's count of stops

  void operator()() {
    auto logger = log::get(log::kWebrtc);
    const std::stop_token stop = status->stop_token();
    PumpCounters& c = *counters;
    RtpSequencer seq;
    H264Payloader payloader;
    std::vector<H264Payload> payloads;
    std::optional<uint64_t> previous_ts;
    // Sending starts, and restarts after the capture channel dropped units,
    // with a keyframe, so the receiver never gets a picture it cannot decode.
    bool sending = false;
    bool keyframe_asked = false;
    bool opened = false;
    uint64_t drops_seen = 0;
    uint64_t resumes_seen = 0;
    while (!status->ending()) {
      std::optional<VideoSample> next = next_sample(first, rx, stop);
      if (!next) break;
      VideoSample& s = *next;
      if (const uint64_t drops = rx.dropped(); drops != drops_seen) {
        drops_seen = drops;
        sending = false;
      }
      if (resumed(*resumes, resumes_seen)) {
        // The process was stopped: what is queued is stale (the frames left
        // before the next keyframe are dropped), and that keyframe is asked for now.
        logger->info("[Trellicast] video resumes after a stop: stale frames dropped, keyframe requested");
        sending = false;
        capture->request_keyframe();
        keyframe_asked = true;
      }

      if (s.width != c.video_width.load(std::memory_order_relaxed) ||
          s.height != c.video_height.load(std::memory_order_relaxed)) {
        c.video_width.store(s.width, std::memory_order_relaxed);
        c.video_height.store(s.height, std::memory_order_relaxed);
      }
      c.video_frames_captured.fetch_add(1, std::memory_order_relaxed);
      const uint64_t interval_us = previous_ts && s.timestamp_ns > *previous_ts
                                       ? (s.timestamp_ns - *previous_ts) / 1000
                                       : kFrameIntervalUs;
      previous_ts = s.timestamp_ns;
      lower_to(c.video_min_interval_us, interval_us);
      raise_to(c.video_max_interval_us, interval_us);

      if (!sending) {
        if (!opens_video(*status, s)) {
          if (after_connect(*status, s) && !keyframe_asked) {
            capture->request_keyframe();
            keyframe_asked = true;
          }
          continue;
        }
        if (!opened) {
          opened = true;
          logger->debug(
              "[Trellicast] video opens with a keyframe captured {} ms after the transport came up",
              (static_cast<int64_t>(s.timestamp_ns) - static_cast<int64_t>(status->connected_at_ns())) /
                  1'000'000);
        }
        sending = true;
        keyframe_asked = false;
      }
      // Only what goes out on a connected transport counts as sent.
      const uint64_t len = s.data.size();
      c.video_frames.fetch_add(1, std::memory_order_relaxed);
      if (s.keyframe) c.video_keyframes.fetch_add(1, std::memory_order_relaxed);
      c.video_bytes.fetch_add(len, std::memory_order_relaxed);
      c.video_bytes_total.fetch_add(len, std::memory_order_relaxed);
      c.video_frames_total.fetch_add(1, std::memory_order_relaxed);
      raise_to(c.video_max_frame_bytes, len);

      const uint64_t origin = media_origin(c, s.timestamp_ns);
      const uint32_t ts = video_rtp_timestamp(s.timestamp_ns, origin);

      if (Status st = payloader.payload(s.data, kMaxRtpPayload, payloads); !st.ok()) {
        logger->warn("[Trellicast] h264 payloader failed: {}", st.error().render());
        continue;
      }
      VideoUnit unit{.keyframe = s.keyframe};
      build_rtp_packets(payloads, seq, ts, unit.packets);
      // Waits while the sender is 8 access units behind; a closed queue
      // (the sender has gone) drops the unit.
      (void)queue.send(std::move(unit));
    }
    logger->info("[Trellicast] video drain task exiting");
    if (!status->ending()) status->fail("video pipeline stopped unexpectedly");
    queue.close();
  }
};

struct VideoSender {
  StreamStatusPtr status;
  Receiver<VideoUnit> queue;
  std::shared_ptr<RtpTrack> track;
  std::shared_ptr<PumpCounters> counters;
  PacingInputs pacing;
  std::shared_ptr<KeyframeRequests> keyframes;  // null in fixed mode

  void operator()() {
    auto logger = log::get(log::kWebrtc);
    const std::stop_token stop = status->stop_token();
    VideoPacing pacer(std::move(pacing));
    while (!status->ending()) {
      auto unit = queue.recv(stop);
      if (!unit) break;
      const VideoPacing::Sent sent = pacer.send(unit->packets, *track, stop);
      if (unit->keyframe && keyframes && sent.status.ok()) {
        keyframes->on_keyframe_sent(RateController::steady_now_us());
      }
      if (!sent.status.ok()) logger->warn("[Trellicast] video write_rtp failed: {}", sent.status.error().render());
      // The writes only: time spent waiting for the pacing budget is no sign
      // of a slow upload.
      counters->video_write_total_us.fetch_add(sent.write_us, std::memory_order_relaxed);
      raise_to(counters->video_write_max_us, sent.write_us);
    }
    logger->info("[Trellicast] video sender task exiting");
    if (!status->ending()) status->fail("video send pipeline stopped unexpectedly");
    queue.close();
  }
};

struct AudioDrain {
  StreamStatusPtr status;
  std::optional<AudioSample> first;
  Receiver<AudioSample> rx;
  std::optional<OpusStream> opus;
  std::shared_ptr<RtpTrack> track;
  std::shared_ptr<PumpCounters> counters;
  std::function<void(const AudioSample&)> first_seen;
  std::shared_ptr<const std::atomic<uint64_t>> resumes;

  void operator()() {
    auto logger = log::get(log::kWebrtc);
    const std::stop_token stop = status->stop_token();
    PumpCounters& c = *counters;
    RtpSequencer seq;
    uint64_t samples_sent = 0;
    std::optional<Clock::time_point> last_arrival;
    std::optional<uint64_t> first_audio_ns;
    bool catching_up = false;  // after a stop, until a fresh sample arrives
    uint64_t resumes_seen = 0;
    bool written = false;
    std::vector<uint8_t> packet;  // reused: write_rtp does not keep it
    packet.reserve(kRtpHeaderBytes + OpusStream::kMaxPacketBytes);
    while (opus && !status->ending()) {
      std::optional<AudioSample> next = next_sample(first, rx, stop);
      if (!next) break;
      AudioSample& s = *next;

      const auto now = Clock::now();
      if (!last_arrival && first_seen) first_seen(s);
      if (last_arrival) {
        raise_to(c.audio_recv_gap_max_us,
                 static_cast<uint64_t>(
                     std::chrono::duration_cast<std::chrono::microseconds>(now - *last_arrival).count()));
      }
      if (resumed(*resumes, resumes_seen) && first_audio_ns) {
        logger->info("[Trellicast] audio resumes after a stop: stale audio dropped");
        catching_up = true;
      }
      const bool paced = last_arrival && now - *last_arrival >= kPacedArrival &&
                         now - *last_arrival < std::chrono::nanoseconds(kStaleMediaNs);
      last_arrival = now;
      if (catching_up) {
        // The backlog comes back to back; after a long stop its time stamps
        // (PulseAudio's latency) can stay old for a while, so audio arriving
        // at its own pace again ends the catch-up too.
        const uint64_t fresh_ns = now_ns();
        if (is_stale(s.timestamp_ns, fresh_ns, kAudioCatchUpNs) && !paced) continue;
        // The RTP clock carries on from this sample's time, as video's does.
        catching_up = false;
        first_audio_ns = std::max(s.timestamp_ns, fresh_ns - kAudioCatchUpNs);
        samples_sent = 0;
      }
      if (!first_audio_ns) {
        if (!after_connect(*status, s)) continue;
        first_audio_ns = s.timestamp_ns;
      }
      const uint64_t origin = media_origin(c, s.timestamp_ns);

      for (const OpusPacket& p : opus->push(s.samples)) {
        c.audio_packets.fetch_add(1, std::memory_order_relaxed);
        c.audio_bytes.fetch_add(p.data.size(), std::memory_order_relaxed);
        const uint64_t n = samples_sent;
        samples_sent += OpusStream::kFrameSamples;
        const uint16_t sn = seq.next();
        const uint32_t ts = audio_rtp_timestamp(n, *first_audio_ns, origin);

        packet.resize(kRtpHeaderBytes + p.data.size());
        write_rtp_header(packet.data(), false, 0, sn, ts, 0);
        std::copy(p.data.data(), p.data.data() + p.data.size(), packet.begin() + kRtpHeaderBytes);

        if (!written) {
          written = true;
          logger->info("[Trellicast] audio first write_rtp dispatched");
        }
        const auto t0 = Clock::now();
        if (Status st = track->write_rtp(packet); !st.ok()) {
          logger->warn("[Trellicast] audio write_rtp failed: {}", st.error().render());
        } else {
          c.audio_sent_bytes_total.fetch_add(packet.size(), std::memory_order_relaxed);
        }
        const uint64_t us = micros_since(t0);
        c.audio_write_total_us.fetch_add(us, std::memory_order_relaxed);
        raise_to(c.audio_write_max_us, us);
      }
    }
    logger->info("[Trellicast] audio drain task exiting");
    if (!status->ending()) status->fail("audio pipeline stopped unexpectedly");
  }
};

struct RtcpFeedback {
  static constexpr std::chrono::seconds kHeldLogInterval{1};
  StreamStatusPtr status;
  std::shared_ptr<RtcpFeedbackSource> source;
  std::shared_ptr<ScreenCapture> capture;
  std::shared_ptr<congestion::RateController> rate;  // the keyframe gate; none in fixed mode
  std::shared_ptr<KeyframeRequests> keyframes;       // with `rate` only

  void operator()() {
    auto logger = log::get(log::kWebrtc);
    const std::stop_token stop = status->stop_token();
    // A receiver that lost its picture asks many times a second: held requests
    // are counted and told of in at most one line a second.
    uint64_t held = 0;
    std::optional<Clock::time_point> held_told;
    while (!status->ending()) {
      auto batch = source->read_rtcp(stop);
      if (!batch.ok()) {
        logger->debug("[Trellicast] read_rtcp ended: {}", batch.error().render());
        break;
      }
      // Only PLI and FIR reach this point; each asks for a keyframe, and
      // requests before the next encoded frame fold into one.
      for (size_t i = 0; i < batch->size(); ++i) {
        // While congested a keyframe only deepens the queue that lost the
        // picture: the gate lets one through per round trip and holds the rest.
        if (rate && !rate->on_keyframe_request()) {
          ++held;
          const auto now = Clock::now();
          if (!held_told || now - *held_told >= kHeldLogInterval) {
            logger->info("[Trellicast] RTCP feedback keyframe requests held while congested: {} since the last such line",
                         held);
            held = 0;
            held_told = now;
          }
          continue;
        }
        if (keyframes && !keyframes->on_request(RateController::steady_now_us(), rate->rtt_us())) {
          logger->debug("[Trellicast] RTCP feedback keyframe request answered by the keyframe under way");
          continue;
        }
        logger->info("[Trellicast] RTCP feedback requested keyframe");
        capture->request_keyframe();
      }
    }
  }
};

// Applies the controller's plan to the encoder about five times a second and
// passes on keyframe requests the gate held that are now due.
struct RateTask {
  static constexpr uint64_t kFlowingFrames = 10;  // within the last second
  StreamStatusPtr status;
  std::shared_ptr<congestion::RateController> rate;
  std::shared_ptr<ScreenCapture> capture;
  std::shared_ptr<PumpCounters> counters;
  std::shared_ptr<KeyframeRequests> keyframes;
  Preset preset;
  std::chrono::milliseconds period;

  static bool worth_applying(const congestion::VideoPlan& plan, const congestion::VideoPlan& applied,
                             uint32_t ceiling_kbps) {
    if (plan == applied) return false;
    if (plan.fps != applied.fps || plan.bitrate_kbps == ceiling_kbps) return true;
    const double change = std::abs(static_cast<double>(plan.bitrate_kbps) - applied.bitrate_kbps);
    return change > kRateChangeThreshold * applied.bitrate_kbps;
  }

  void operator()() {
    auto logger = log::get(log::kWebrtc);
    const std::stop_token stop = status->stop_token();
    std::mutex mu;
    std::condition_variable_any cv;  // only ever woken by a stop request
    congestion::VideoPlan applied{preset.bitrate_kbps, preset.fps};
    // What the encoders produced over about the last second: a still screen
    // uses little of the target, and the controller must know that.
    struct Mark {
      Clock::time_point at;
      uint64_t bytes;
      uint64_t frames;
    };
    std::array<Mark, 5> marks{};
    const auto mark = [this] {
      return Mark{Clock::now(), counters->video_bytes_total.load() + counters->audio_sent_bytes_total.load(),
                  counters->video_frames_total.load()};
    };
    marks.fill(mark());
    size_t oldest = 0;
    auto next = Clock::now() + period;
    while (!status->ending()) {
      {
        std::unique_lock lock(mu);
        cv.wait_until(lock, stop, next, [] { return false; });
      }
      if (status->ending()) break;
      next += period;
      if (next < Clock::now()) next = Clock::now() + period;

      const Mark now = mark();
      const Mark then = marks[oldest];
      marks[oldest] = now;
      oldest = (oldest + 1) % marks.size();
      const double seconds = std::chrono::duration<double>(now.at - then.at).count();
      // Only while video flows (a still screen still sends every picture): with
      // nothing going out there is nothing to judge by.
      if (now.frames >= then.frames + kFlowingFrames && seconds > 0) {
        rate->on_sent_rate(static_cast<int64_t>(static_cast<double>(now.bytes - then.bytes) * 8 / seconds));
      }

      if (rate->poll_keyframe() && keyframes->on_request(RateController::steady_now_us(), rate->rtt_us())) {
        logger->info("[Trellicast] held keyframe request passed on");
        capture->request_keyframe();
      }
      // Bits per pixel are counted on the picture captured, which may be smaller than the preset's.
      Preset shape = preset;
      if (const uint32_t w = counters->video_width.load(), h = counters->video_height.load(); w != 0 && h != 0) {
        shape.width = w;
        shape.height = h;
      }
      const congestion::VideoPlan plan = congestion::plan_video(rate->target_bps(), shape, applied.fps);
      if (!worth_applying(plan, applied, preset.bitrate_kbps)) continue;
      const bool bitrate_ok = plan.bitrate_kbps == applied.bitrate_kbps || capture->set_video_bitrate(plan.bitrate_kbps);
      const bool fps_ok = plan.fps == applied.fps || capture->set_video_frame_rate(plan.fps);
      if (!bitrate_ok || !fps_ok) {
        logger->warn("[Trellicast] capture refused the video rate {} kbit/s at {} fps", plan.bitrate_kbps, plan.fps);
        continue;
      }
      if (plan.fps != applied.fps) {
        logger->info("[Trellicast] video frame rate {} -> {} fps ({} kbit/s)", applied.fps, plan.fps,
                     plan.bitrate_kbps);
      }
      logger->debug("[Trellicast] video rate {} -> {} kbit/s", applied.bitrate_kbps, plan.bitrate_kbps);
      applied = plan;
      counters->video_target_kbps.store(plan.bitrate_kbps);
      counters->video_target_fps.store(plan.fps);
    }
  }
};

// Ticks four times a second on the monotonic clock; a tick much later than
// due means the process was stopped (SIGSTOP, a suspended laptop), and the
// media workers are told so.
struct ClockWatch {
  static constexpr std::chrono::milliseconds kPeriod{250};
  StreamStatusPtr status;
  std::shared_ptr<std::atomic<uint64_t>> resumes;

  void operator()() {
    const std::stop_token stop = status->stop_token();
    std::mutex mu;
    std::condition_variable_any cv;  // only ever woken by a stop request
    ClockJump jump;
    jump.tick(now_ns());
    while (!status->ending()) {
      {
        std::unique_lock lock(mu);
        cv.wait_for(lock, stop, kPeriod, [] { return false; });
      }
      if (status->ending()) break;
      if (jump.tick(now_ns())) {
        log::get(log::kWebrtc)->info("[Trellicast] the process was stopped for a while: stale media is dropped");
        resumes->fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
};

struct StatsTask {
  StreamStatusPtr status;
  std::shared_ptr<PumpCounters> counters;
  std::unique_ptr<PeriodTicker> ticker;

  void operator()() { run_stats_task(*status, *counters, *ticker); }
};

}  // namespace

MediaPump::MediaPump(PumpInputs in) : status_(in.status) {
  std::shared_ptr<PumpCounters> counters =
      in.counters ? std::move(in.counters) : std::make_shared<PumpCounters>();
  // A fresh IDR opens the published stream.
  in.capture->request_keyframe();
  counters->video_target_kbps.store(in.preset.bitrate_kbps);
  counters->video_target_fps.store(in.preset.fps);
  counters->preset_kbps.store(in.preset.bitrate_kbps);
  counters->preset_fps.store(in.preset.fps);

  auto [queue_tx, queue_rx] = bounded_channel<VideoUnit>(kVideoQueueDepth);
  // Adapting to the network, keyframe requests a keyframe under way answers are dropped.
  auto keyframes = in.rate ? std::make_shared<KeyframeRequests>() : nullptr;
  auto resumes = std::make_shared<std::atomic<uint64_t>>(0);
  auto ticker = in.stats_ticker ? std::move(in.stats_ticker) : make_steady_ticker(std::chrono::seconds(1));
  workers_.reserve(7);
  workers_.emplace_back(ClockWatch{in.status, resumes});
  // The RTCP task, the rate task and the video drain hold the pump's
  // references to the capture; it stops once they have ended.
  workers_.emplace_back(RtcpFeedback{in.status, std::move(in.video_rtcp), in.capture, in.rate, keyframes});
  if (in.rate) {
    workers_.emplace_back(RateTask{in.status, in.rate, in.capture, counters, keyframes, in.preset, in.rate_period});
  }
  workers_.emplace_back(VideoDrain{in.status, std::move(in.first_video), std::move(in.video_rx),
                                   std::move(queue_tx), counters, std::move(in.capture), resumes});
  std::shared_ptr<const std::atomic<uint64_t>> audio_bytes(counters, &counters->audio_sent_bytes_total);
  workers_.emplace_back(VideoSender{in.status, std::move(queue_rx), std::move(in.video_track), counters,
                                    PacingInputs{std::move(in.pacing_target_bps), std::move(in.retransmitted_bytes),
                                                 std::move(audio_bytes)},
                                    keyframes});
  workers_.emplace_back(AudioDrain{in.status, std::move(in.first_audio), std::move(in.audio_rx),
                                   std::move(in.opus), std::move(in.audio_track), counters,
                                   std::move(in.first_audio_seen), resumes});
  workers_.emplace_back(StatsTask{in.status, counters, std::move(ticker)});
}

void MediaPump::stop() {
  if (workers_.empty()) return;
  status_->request_stop();
  log::get(log::kWebrtc)->info("[Trellicast] capture loop exiting");
  for (std::jthread& w : workers_) w.join();
  workers_.clear();
}

}  // namespace trellicast
