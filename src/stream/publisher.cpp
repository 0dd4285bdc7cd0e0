#include "stream/publisher.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/http.h"
#include "common/log.h"
#include "congestion/rate_controller.h"
#include "media/opus_stream.h"
#include "webrtc/offer_rewrite.h"
#include "webrtc/whip.h"
#include "webrtc/whip_url.h"

namespace trellicast {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kOpusBitrate = 256000;

struct FirstSamples {
  VideoSample video;
  AudioSample audio;
  Clock::duration video_wait{};
  Clock::duration audio_wait{};
};

// Waits for the first sample of each stream at the same time, each with its
// own limit; the first failure ends the wait. The capture is released on
// failure, which ends the other wait.
Result<FirstSamples> wait_first_samples(CaptureStart& cap, Clock::time_point capture_start,
                                        std::chrono::milliseconds limit) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> failure;
  bool video_done = false, audio_done = false;
  FirstSamples out;

  auto fail = [&](std::string msg) {
    std::lock_guard lock(mu);
    if (!failure) failure = std::move(msg);
    cv.notify_all();
  };
  // One waiter per stream: the sample and its delay, or the stream's message.
  auto waiter = [&](auto& rx, auto& sample, Clock::duration& wait, bool& done, const char* timed_out,
                    const char* closed) {
    return std::jthread([&, timed_out, closed] {
      auto r = rx.recv_for(limit);
      if (r.status != RecvStatus::Ok) return fail(r.status == RecvStatus::Timeout ? timed_out : closed);
      std::lock_guard lock(mu);
      sample = std::move(*r.value);
      wait = Clock::now() - capture_start;
      done = true;
      cv.notify_all();
    });
  };
  std::jthread video_waiter = waiter(cap.video_rx, out.video, out.video_wait, video_done,
                                    "video capture didn't produce a frame within 5s",
                                    "video capture channel closed before first frame");
  std::jthread audio_waiter = waiter(cap.audio_rx, out.audio, out.audio_wait, audio_done,
                                    "audio capture didn't deliver a buffer within 5s",
                                    "audio capture channel closed before first sample");

  std::optional<std::string> result;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return failure.has_value() || (video_done && audio_done); });
    result = failure;
  }
  if (result) cap.capture.reset();  // stops capture; the channels end and the other waiter returns
  video_waiter.join();
  audio_waiter.join();
  if (result) return Error(*result);
  return out;
}

long long whole_ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

Result<std::unique_ptr<Publisher>> Publisher::start(const EventSinkPtr& events, const StartArgs& args,
                                                     const PublisherOptions& opts) {
  auto lg = log::get(log::kWebrtc);

  auto whip_url = http::parse_absolute_url(args.whip_url);
  if (!whip_url.ok()) return whip_url.take_error().context("bad whip_url");

  const Preset& preset = args.preset;
  // Adaptation: the transport's feedback drives a controller whose plan the
  // encoder follows. Fixed: nothing is routed, the preset's rate stays.
  std::shared_ptr<congestion::RateController> rate;
  if (!args.fixed_bitrate) {
    auto created = congestion::RateController::create(preset);
    if (!created.ok()) return created.take_error();
    rate = std::move(created).value();
  }
  lg->info("[Trellicast] video rate: {}", rate ? "follows the congestion estimate" : "fixed at the preset's");
  PeerConfig peer_cfg = opts.peer;
  peer_cfg.feedback = rate;
  auto peer = setup_peer(events, peer_cfg);
  if (!peer.ok()) return peer.take_error();

  const auto capture_start = Clock::now();
  auto cap = ScreenCapture::start(preset.width, preset.height, preset.fps, preset.bitrate_kbps,
                               opts.capture_api != nullptr ? *opts.capture_api : native_capture_api());
  if (!cap.ok()) return cap.take_error().context("starting screen + audio capture");

  auto first = wait_first_samples(*cap, capture_start, opts.first_sample_timeout);
  if (!first.ok()) return first.take_error();
  lg->info("[Trellicast] capture ready: video first frame +{} ms, audio first buffer +{} ms (from capture-loop start)",
           whole_ms(first->video_wait), whole_ms(first->audio_wait));

  auto opus = OpusStream::create(kOpusBitrate);
  if (!opus.ok()) return opus.take_error().context("opus init");

  auto offer = peer->peer_connection->create_offer();
  if (!offer.ok()) return offer.take_error();
  auto answer = post_offer(*whip_url, munge_offer_sdp(*offer), opts.whip_timeout);
  if (!answer.ok()) return answer.take_error();
  lg->info("[Trellicast] WHIP resource URL: {}", redact_url(answer->resource_url));

  Status applied = peer->peer_connection->apply_answer(answer->answer_sdp);
  if (!applied.ok()) return applied.take_error();

  PumpInputs in{};
  in.status = peer->status;
  in.capture = cap->capture;
  in.video_rtcp = peer->video_sender;
  in.video_track = peer->video_track;
  in.audio_track = peer->audio_track;
  in.video_rx = std::move(cap->video_rx);
  in.audio_rx = std::move(cap->audio_rx);
  in.first_video = std::move(first->video);
  in.first_audio = std::move(first->audio);
  in.opus = std::move(*opus);
  in.retransmitted_bytes = peer->retransmitted_bytes;
  in.preset = preset;
  if (rate) in.pacing_target_bps = std::shared_ptr<const std::atomic<int64_t>>(rate, &rate->target());
  in.rate = std::move(rate);
  auto media = std::make_unique<MediaPump>(std::move(in));
  peer->status->mark_live();

  return std::make_unique<Publisher>(std::move(answer->resource_url), peer->peer_connection, peer->status,
                                     std::move(media));
}

void Publisher::stop() {
  if (std::exchange(stopped_, true)) return;
  status_->request_stop();
  if (media_) media_->stop();
  if (resource_url_) {
    Status del = delete_resource(*resource_url_);
    if (!del.ok()) log::get(log::kWebrtc)->warn("[Trellicast] WHIP DELETE failed: {}", del.error().render());
  }
  if (peer_connection_) peer_connection_->close();
}

}  // namespace trellicast
