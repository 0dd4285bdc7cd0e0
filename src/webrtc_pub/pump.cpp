/*
 * Moves captured video and audio to the RTP tracks on detached threads, under a supervisor that
 * starts them and then waits for the shared stopped flag. Video takes two threads joined by a
 * bounded queue, so a slow write holds up packetizing only once the queue is full; audio is
 * encoded, packetized and written on one. The media workers count into the PumpCounters that the
 * stats task is run on. A media worker whose input ends while stopped is still clear reports a
 * stream error.
 */
#include "webrtc_pub/pump.h"

#include <optional>
#include <utility>

#include "common/log.h"
#include "webrtc_pub/rtp.h"

namespace trellicast {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t micros_since(Clock::time_point t0) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
}

// Runs `f` on a detached thread. Everything `f` holds is released before the
// group hears that the worker ended.
template <typename F>
void spawn_worker(const std::shared_ptr<WorkerGroup>& group, F f) {
  // Counted on the calling thread, so a wait that begins right after the spawn already sees this
  // worker.
  group->started();
  std::thread([group, f = std::move(f)]() mutable {
    {
      // local is destroyed at the end of this block, ahead of ended(); f itself lives on, moved
      // from, until the lambda goes.
      F local = std::move(f);
      local();
    }
    group->ended();
  }).detach();
}

constexpr uint64_t kDefaultFrameIntervalUs = 16666;

// The sample taken during start-up first, then the channel's; nullopt once
// the channel has ended.
template <typename T>
std::optional<T> next_sample(std::optional<T>& first, Receiver<T>& rx) {
  if (!first) return rx.recv();
  std::optional<T> s = std::move(first);
  // Moving from an optional leaves it engaged, so without the reset each later call would hand out
  // the moved-from sample again and never reach the channel.
  first.reset();
  return s;
}

struct VideoDrain {
  AppHandlePtr app;
  StoppedFlag stopped;
  std::optional<VideoSample> first;
  Receiver<VideoSample> rx;
  Sender<RtpPacketList> queue;
  std::shared_ptr<PumpCounters> counters;

  void operator()() {
    auto logger = log::get(log::kWebrtc);
    PumpCounters& c = *counters;
    RtpSequencer seq;
    H264Payloader payloader;
    std::vector<H264Payload> payloads;
    std::optional<uint64_t> previous_ts;
    while (!stopped->load()) {
      std::optional<VideoSample> next = next_sample(first, rx);
      if (!next) break;
      VideoSample& s = *next;

      const uint64_t len = s.data.size();
      c.video_frames.fetch_add(1, std::memory_order_relaxed);
      if (s.keyframe) c.video_keyframes.fetch_add(1, std::memory_order_relaxed);
      c.video_bytes.fetch_add(len, std::memory_order_relaxed);
      raise_to(c.video_max_frame_bytes, len);

      // A first, repeated or backward timestamp takes the default, which also keeps the unsigned
      // subtraction from wrapping. A step of 33,333,333 ns gives 33,333 µs.
      const uint64_t interval_us = previous_ts && s.timestamp_ns > *previous_ts
                                       ? (s.timestamp_ns - *previous_ts) / 1000
                                       : kDefaultFrameIntervalUs;
      previous_ts = s.timestamp_ns;
      lower_to(c.video_min_interval_us, interval_us);
      raise_to(c.video_max_interval_us, interval_us);

      const uint64_t origin = media_origin(c, s.timestamp_ns);
      const uint32_t ts = video_rtp_timestamp(s.timestamp_ns, origin);

      if (Status st = payloader.payload(s.data, kMaxRtpPayload, payloads); !st.ok()) {
        logger->warn("[Trellicast] h264 payloader failed: {}", st.error().render());
        // No sequence numbers are used up here, as seq is first handed on in build_rtp_packets: a
        // rejected frame leaves no gap for the receiver to take as loss.
        continue;
      }
      RtpPacketList packets;
      build_rtp_packets(payloads, seq, ts, packets);
      // Waits while the sender is 8 access units behind; a closed queue
      // (the sender has gone) drops the list.
      (void)queue.send(std::move(packets));
    }
    logger->info("[Trellicast] video drain task exiting");
    // The flag may have been set while recv() waited; then the end of the channel is expected and
    // nothing is reported.
    if (!stopped->load()) emit_stream_error(*app, *stopped, "video pipeline stopped unexpectedly");
    // Ends the sender's wait in recv(). It comes after the report, so the drain's error goes out
    // ahead of the sender's.
    queue.close();
  }
};

struct VideoSender {
  AppHandlePtr app;
  StoppedFlag stopped;
  Receiver<RtpPacketList> queue;
  std::shared_ptr<RtpTrack> track;
  std::shared_ptr<PumpCounters> counters;

  void operator()() {
    auto logger = log::get(log::kWebrtc);
    while (!stopped->load()) {
      auto packets = queue.recv();
      if (!packets) break;
      const auto t0 = Clock::now();
      for (size_t i = 0; i < packets->size(); ++i) {
        if (Status st = track->write_rtp((*packets)[i]); !st.ok()) {
          logger->warn("[Trellicast] video write_rtp failed: {}", st.error().render());
          // The rest of this access unit is dropped; the next list from the queue is still tried.
          break;
        }
      }
      // Covers the whole access unit, a failed write included, whereas the audio figure is per
      // packet.
      const uint64_t us = micros_since(t0);
      counters->video_write_total_us.fetch_add(us, std::memory_order_relaxed);
      raise_to(counters->video_write_max_us, us);
    }
    logger->info("[Trellicast] video sender task exiting");
    if (!stopped->load()) emit_stream_error(*app, *stopped, "video send pipeline stopped unexpectedly");
    // Lets go of a drain that is blocked in send() on a full queue.
    queue.close();
  }
};

struct AudioDrain {
  AppHandlePtr app;
  StoppedFlag stopped;
  std::optional<AudioSample> first;
  Receiver<AudioSample> rx;
  std::optional<OpusStream> opus;
  std::shared_ptr<RtpTrack> track;
  std::shared_ptr<PumpCounters> counters;

  void operator()() {
    auto logger = log::get(log::kWebrtc);
    PumpCounters& c = *counters;
    RtpSequencer seq;
    uint64_t samples_sent = 0;
    std::optional<Clock::time_point> last_arrival;
    std::optional<uint64_t> first_audio_ns;
    bool written = false;
    std::vector<uint8_t> packet;  // reused: write_rtp does not keep it
    packet.reserve(kRtpHeaderBytes + OpusStream::kMaxPacketBytes);
    while (opus && !stopped->load()) {
      std::optional<AudioSample> next = next_sample(first, rx);
      if (!next) break;
      AudioSample& s = *next;

      const auto now = Clock::now();
      // The gap runs between two returns of next_sample, so it includes the encoding and writing
      // done for the sample before. The first sample has no gap.
      if (last_arrival) {
        raise_to(c.audio_recv_gap_max_us,
                 static_cast<uint64_t>(
                     std::chrono::duration_cast<std::chrono::microseconds>(now - *last_arrival).count()));
      }
      last_arrival = now;
      // Fixed at the first sample: later RTP times count on from here by samples sent, so jitter
      // in the capture timestamps does not show up as uneven packet times.
      if (!first_audio_ns) first_audio_ns = s.timestamp_ns;
      const uint64_t origin = media_origin(c, s.timestamp_ns);

      for (const OpusPacket& p : opus->push(s.samples)) {
        c.audio_packets.fetch_add(1, std::memory_order_relaxed);
        c.audio_bytes.fetch_add(p.data.size(), std::memory_order_relaxed);
        const uint64_t n = samples_sent;
        // The count and the sequence number move on even if the write below fails, so the receiver
        // sees a lost packet and not a shift in time. The third packet has n = 2 * kFrameSamples.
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
        }
        const uint64_t us = micros_since(t0);
        c.audio_write_total_us.fetch_add(us, std::memory_order_relaxed);
        raise_to(c.audio_write_max_us, us);
      }
    }
    logger->info("[Trellicast] audio drain task exiting");
    if (!stopped->load()) emit_stream_error(*app, *stopped, "audio pipeline stopped unexpectedly");
  }
};

// The flag is looked at between reads, so this thread ends only after read_rtcp returns. A read
// error ends it quietly, without a stream error event.
struct RtcpFeedback {
  StoppedFlag stopped;
  std::shared_ptr<RtcpFeedbackSource> source;
  std::shared_ptr<ScreenCapture> capture;

  void operator()() {
    auto logger = log::get(log::kWebrtc);
    while (!stopped->load()) {
      auto batch = source->read_rtcp();
      if (!batch.ok()) {
        logger->debug("[Trellicast] read_rtcp ended: {}", batch.error().render());
        break;
      }
      // Only PLI and FIR reach this point; each asks for a keyframe, and
      // requests before the next encoded frame fold into one.
      for (size_t i = 0; i < batch->size(); ++i) {
        logger->info("[Trellicast] RTCP feedback requested keyframe");
        capture->request_keyframe();
      }
    }
  }
};

struct StatsTask {
  AppHandlePtr app;
  StoppedFlag stopped;
  std::shared_ptr<PumpCounters> counters;
  std::unique_ptr<PeriodTicker> ticker;

  void operator()() { run_stats_task(*app, *stopped, *counters, *ticker); }
};

void supervise(CaptureLoopInputs in, const std::shared_ptr<WorkerGroup>& group) {
  std::shared_ptr<PumpCounters> counters =
      in.counters ? std::move(in.counters) : std::make_shared<PumpCounters>();
  // A fresh IDR opens the published stream.
  in.capture->request_keyframe();

  spawn_worker(group, RtcpFeedback{in.stopped, std::move(in.video_rtcp), in.capture});

  auto [queue_tx, queue_rx] = bounded_channel<RtpPacketList>(kVideoQueueDepth);
  // app and stopped are copied for each worker, as the loop below still reads stopped; the channel
  // ends and first samples are moved to the one worker that uses them.
  spawn_worker(group, VideoDrain{in.app, in.stopped, std::move(in.first_video), std::move(in.video_rx),
                                 std::move(queue_tx), counters});
  spawn_worker(group,
               VideoSender{in.app, in.stopped, std::move(queue_rx), std::move(in.video_track), counters});
  spawn_worker(group, AudioDrain{in.app, in.stopped, std::move(in.first_audio), std::move(in.audio_rx),
                                 std::move(in.opus), std::move(in.audio_track), counters});
  auto ticker = in.stats_ticker ? std::move(in.stats_ticker) : make_steady_ticker(std::chrono::seconds(1));
  spawn_worker(group, StatsTask{in.app, in.stopped, counters, std::move(ticker)});

  while (!in.stopped->load()) std::this_thread::sleep_for(kSupervisorPoll);
  log::get(log::kWebrtc)->info("[Trellicast] capture loop exiting");
  // Drops the supervisor's share before its thread ends, and so before join() returns. The
  // feedback worker holds its own share until its loop ends.
  in.capture.reset();
  counters.reset();
}

}  // namespace

CaptureLoop spawn_capture_loop(CaptureLoopInputs in) {
  auto group = std::make_shared<WorkerGroup>();
  std::thread supervisor([in = std::move(in), group]() mutable { supervise(std::move(in), group); });
  return CaptureLoop(std::move(supervisor), std::move(group));
}

}  // namespace trellicast
