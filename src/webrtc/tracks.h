#pragma once
// The session's two local tracks (appsrc elements in front of webrtcbin) and
// the video sender's keyframe requests, as the media pump sees them.

#include <gst/app/gstappsrc.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

#include "media/track.h"
#include "webrtc/gst_util.h"
#include "webrtc/sdp.h"

namespace trellicast {

// A random non-zero SSRC.
uint32_t random_ssrc();

// The absolute send time header extension's value: seconds in 6.18 fixed
// point, wrapping every 64 s.
uint32_t abs_send_time(int64_t monotonic_us);

// A local track: an appsrc in front of webrtcbin that takes complete RTP
// packets and stamps the negotiated payload type and the track's SSRC.
class AppsrcTrack final : public RtpTrack {
 public:
  AppsrcTrack(TrackKind kind, gst::ObjectPtr<GstElement> appsrc, uint32_t ssrc)
      : kind_(kind), appsrc_(std::move(appsrc)), ssrc_(ssrc) {}

  Status write_rtp(std::span<const uint8_t> packet) override;

  // Binds the track to the payload type the answer chose; `transport_cc`:
  // the answer accepted the transport-wide sequence number for this track,
  // so its packets carry room for it (rtpsession fills it in and keeps a
  // record of each such packet until feedback about it comes back).
  void bind(int pt, bool transport_cc) {
    transport_cc_.store(transport_cc, std::memory_order_relaxed);
    pt_.store(pt, std::memory_order_release);
  }
  void close() { closed_.store(true, std::memory_order_release); }
  GstElement* appsrc() const { return appsrc_.get(); }
  uint32_t ssrc() const { return ssrc_; }
  TrackKind kind() const { return kind_; }

 private:
  const TrackKind kind_;
  const gst::ObjectPtr<GstElement> appsrc_;
  const uint32_t ssrc_;
  std::atomic<int> pt_{-1};
  std::atomic<bool> transport_cc_{false};
  std::atomic<bool> closed_{false};
};

// Keyframe requests of the video sender, queued until the media pump reads them.
class KeyframeFeedback final : public RtcpFeedbackSource {
 public:
  void push(KeyframeRequestKind kind) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      pending_.push_back(kind);
    }
    cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  Result<std::vector<KeyframeRequestKind>> read_rtcp(std::stop_token stop) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return closed_ || !pending_.empty(); });
    if (closed_) return Error("video sender closed: no more RTCP feedback");
    if (pending_.empty()) return Error("the stream is ending: no more RTCP feedback");
    std::vector<KeyframeRequestKind> batch;
    batch.swap(pending_);
    return batch;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<KeyframeRequestKind> pending_;
  bool closed_ = false;
};

// Turns the upstream force-key-unit events on the video source's pad into
// keyframe requests (a FIR when all headers are asked for, else a PLI).
// Answers the probe id.
gulong watch_keyframe_requests(GstPad* video_src_pad, std::shared_ptr<KeyframeFeedback> feedback);

// One keyframe request when the peer's first RTCP arrives. A receiver whose
// DTLS handshake ends after ours (its last flight lost and sent again) drops
// the media sent meanwhile, the opening keyframe with it, and a receiver that
// never asks for keyframes would then show nothing. Answers the handler id.
gulong watch_first_peer_rtcp(GstElement* rtpbin, std::shared_ptr<KeyframeFeedback> feedback);

}  // namespace trellicast
