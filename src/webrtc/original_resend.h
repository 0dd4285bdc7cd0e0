#pragma once
// Answers NACKs with the original packet when the answer negotiated no RTX
// (a pion receiver with its default interceptors asks with NACK alone;
// webrtcbin retransmits only as RTX). Once started on the video source it
// keeps what the source sends (webrtc/sent_packet_ring.h) and pushes a
// requested packet into the same source again, so the copy takes the
// original's way: rtpsession gives it a transport-wide number of its own,
// srtpenc protects it. Like an RTX copy it carries the original's buffer
// times and the time it leaves as its absolute send time.
//
// libsrtp refuses to protect a sequence number twice unless told to
// (srtpenc's allow-repeat-tx): safe only while the repeated packet's payload
// is the same, which it is here (the bytes kept are the bytes sent; only
// header extensions, authenticated but not encrypted, change). It also
// refuses one older than its replay window (128 packets by default, a few
// frames at 1080p), and srtpenc then fails the whole stream: the window is
// set past what the ring can hold.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "webrtc/gst_util.h"
#include "webrtc/sent_packet_ring.h"

namespace trellicast {

class OriginalResend {
 public:
  // Starts keeping what leaves the video source `appsrc`, and lets the SRTP
  // encoders in `pipeline` protect a packet again; once, before the first
  // packet and before the keys are set.
  void start(GstElement* appsrc, GstElement* pipeline);
  bool active() const { return active_.load(std::memory_order_acquire); }
  // Pushes packet `seq` into the source again; its size in bytes, or 0 when
  // it is no longer kept (or the source no longer takes packets).
  size_t resend(uint16_t seq);
  // Stops keeping packets; after the pipeline has stopped.
  void stop();

 private:
  std::shared_ptr<SentPacketRing> ring_;
  gst::ObjectPtr<GstElement> appsrc_;
  gst::ObjectPtr<GstPad> pad_;
  gulong probe_ = 0;
  std::atomic<bool> active_{false};
};

}  // namespace trellicast
