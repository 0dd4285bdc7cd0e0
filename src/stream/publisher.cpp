#include "stream/publisher.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "common/http.h"
#include "common/log.h"
#include "congestion/rate_controller.h"
#include "media/opus_stream.h"
#include "stream/first_video.h"
#include "webrtc/dtls_warmup.h"
#include "webrtc/ice_servers.h"
#include "webrtc/offer_rewrite.h"
#include "webrtc/whip.h"
#include "webrtc/whip_url.h"

namespace trellicast {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kOpusBitrate = 256000;

long long whole_ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// When a sample that may have waited in its channel arrived: the end of the
// chunk it carries (host clock, which is steady_clock's), within the capture
// start and now.
Clock::time_point arrival(const AudioSample& s, Clock::time_point capture_start) {
  const auto end = Clock::time_point(std::chrono::nanoseconds(s.timestamp_ns) +
                                     std::chrono::nanoseconds(s.samples.size() / 2 * 1'000'000'000ull / 48000));
  return std::clamp(end, capture_start, Clock::now());
}

void delete_resource_logged(const std::string& url) {
  Status del = delete_resource(url);
  if (!del.ok()) log::get(log::kWebrtc)->warn("[Trellicast] WHIP DELETE failed: {}", del.error().render());
}

// The ingest's ICE servers reach the agent before the answer is applied,
// which is when gathering starts.
void use_offered_ice_servers(PeerSession& pc, const std::vector<std::string>& link_headers) {
  auto lg = log::get(log::kWebrtc);
  IceServerLinks links = parse_ice_server_links(link_headers);
  for (const auto& why : links.refused) lg->warn("[Trellicast] ICE server from the ingest refused: {}", why);
  if (links.servers.empty()) return;
  std::vector<std::string> shown;
  shown.reserve(links.servers.size());
  for (const auto& s : links.servers) shown.push_back(describe(s));
  lg->info("[Trellicast] ICE servers from the ingest: {}", fmt::join(shown, ", "));
  pc.use_ice_servers(links.servers);
}

struct Negotiated {
  std::optional<OpusStream> opus;
  std::optional<std::string> resource_url;  // set once the POST succeeded
  std::optional<Error> error;               // the first failure, if any
};

// The Opus encoder, the offer, the WHIP POST and the answer, in that order;
// stops at the first failure.
Negotiated negotiate(PeerSession& pc, std::string_view whip_url, std::chrono::milliseconds whip_timeout) {
  Negotiated out;
  auto fail = [&](Error e) {
    out.error = std::move(e);
    return std::move(out);
  };
  auto opus = OpusStream::create(kOpusBitrate);
  if (!opus.ok()) return fail(opus.take_error().context("opus init"));
  out.opus = std::move(*opus);

  const auto t0 = Clock::now();
  auto offer = pc.create_offer();
  if (!offer.ok()) return fail(offer.take_error());
  log::get(log::kWebrtc)->debug("[Trellicast] offer created in {} ms", whole_ms(Clock::now() - t0));
  auto answer = post_offer(whip_url, munge_offer_sdp(*offer), whip_timeout);
  if (!answer.ok()) return fail(answer.take_error());
  out.resource_url = std::move(answer->resource_url);
  log::get(log::kWebrtc)->info("[Trellicast] WHIP resource URL: {}", redact_url(*out.resource_url));
  use_offered_ice_servers(pc, answer->link_headers);

  Status applied = pc.apply_answer(answer->answer_sdp);
  if (!applied.ok()) return fail(applied.take_error());
  return out;
}

}  // namespace

Result<std::unique_ptr<Publisher>> Publisher::start(const EventSinkPtr& events, const StartArgs& args,
                                                     const PublisherOptions& opts) {
  auto lg = log::get(log::kWebrtc);
  const auto called = Clock::now();
  // Where the start's time goes, step by step (debug lines, from the call).
  auto step = [&](std::string_view what) {
    lg->debug("[Trellicast] start: {} +{} ms", what, whole_ms(Clock::now() - called));
  };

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
  std::jthread dtls_warmup = warm_dtls_certificate();
  PeerConfig peer_cfg = opts.peer;
  peer_cfg.feedback = rate;
  auto counters = std::make_shared<PumpCounters>();
  // At a fixed rate only the receiver's loss tells a link too narrow for it.
  if (!rate) peer_cfg.reports = std::make_shared<ReportedLossGauge>(counters);
  if (rate) {
    peer_cfg.retransmit_twice = std::shared_ptr<const std::atomic<bool>>(rate, &rate->retransmit_twice());
    peer_cfg.target_bps = std::shared_ptr<const std::atomic<int64_t>>(rate, &rate->target());
  }
  auto peer = setup_peer(events, peer_cfg);
  if (!peer.ok()) return peer.take_error();
  step("peer connection built");

  const auto capture_start = Clock::now();
  auto cap = ScreenCapture::start(preset.width, preset.height, preset.fps, preset.bitrate_kbps,
                               opts.capture_api != nullptr ? *opts.capture_api : native_capture_api());
  if (!cap.ok()) return cap.take_error().context("starting screen + audio capture");
  step("capture started");
  // The picture that opens the stream is asked for the moment the transport
  // (DTLS included) is up: one sent earlier would be lost, and one asked for
  // only when the pump sees the first frame after it costs a frame or two.
  peer->status->when_connected([capture = std::weak_ptr<ScreenCapture>(cap->capture), lg] {
    if (auto c = capture.lock()) {
      lg->debug("[Trellicast] transport up: keyframe requested");
      c->request_keyframe();
    }
  });

  // The WHIP exchange and the connection run while the capture warms up; no
  // media goes out before the first picture is there and the transport is up.
  // Audio is not waited for: a silent desktop may deliver nothing for seconds,
  // and the audio track starts with the first buffer.
  FirstVideoWait first_video(cap->video_rx, capture_start, opts.first_sample_timeout);
  auto negotiated = negotiate(*peer->peer_connection, *whip_url, opts.whip_timeout);
  if (negotiated.error) {
    // Told at once, not after the wait for the first picture: releasing the
    // capture closes its channel, which ends the wait. A resource the server
    // made for an answer we could not use is deleted, or it keeps a dead slot.
    cap->capture.reset();
    (void)first_video.take();
    if (negotiated.resource_url) delete_resource_logged(*negotiated.resource_url);
    return std::move(*negotiated.error);
  }
  step("answer applied");
  auto first = first_video.take();
  // A capture that fails after the POST: the resource made meanwhile is deleted again.
  if (!first.ok()) {
    delete_resource_logged(*negotiated.resource_url);
    return first.take_error();
  }

  PumpInputs in{};
  in.status = peer->status;
  in.capture = cap->capture;
  in.video_rtcp = peer->video_sender;
  in.video_track = peer->video_track;
  in.audio_track = peer->audio_track;
  in.video_rx = std::move(cap->video_rx);
  in.audio_rx = std::move(cap->audio_rx);
  in.first_video = std::move(first->sample);
  in.opus = std::move(negotiated.opus);
  in.first_audio_seen = [lg, video_wait = first->wait, capture_start](const AudioSample& s) {
    lg->info("[Trellicast] capture ready: video first frame +{} ms, audio first buffer +{} ms (from capture-loop "
             "start)",
             whole_ms(video_wait), whole_ms(arrival(s, capture_start) - capture_start));
  };
  in.retransmitted_bytes = peer->retransmitted_bytes;
  in.preset = preset;
  in.counters = std::move(counters);
  if (rate) in.pacing_target_bps = std::shared_ptr<const std::atomic<int64_t>>(rate, &rate->target());
  in.rate = std::move(rate);
  auto media = std::make_unique<MediaPump>(std::move(in));
  step(fmt::format("media running (first video frame +{} ms from capture start)", whole_ms(first->wait)));
  peer->status->mark_live();

  return std::make_unique<Publisher>(std::move(*negotiated.resource_url), peer->peer_connection, peer->status,
                                     std::move(media));
}

void Publisher::stop() {
  if (std::exchange(stopped_, true)) return;
  status_->request_stop();
  if (media_) media_->stop();
  if (resource_url_) delete_resource_logged(*resource_url_);
  if (peer_connection_) peer_connection_->close();
}

}  // namespace trellicast
