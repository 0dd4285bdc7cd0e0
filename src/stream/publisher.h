#pragma once
// One publishing session: the peer connection, the capture, the WHIP
// resource and the media pump, started and stopped in a fixed order.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "capture/screen_capture.h"
#include "media/pump.h"
#include "stream/events.h"
#include "stream/start_args.h"
#include "stream/stream_status.h"
#include "webrtc/peer.h"

namespace trellicast {

struct PublisherOptions {
  PeerConfig peer = PeerConfig::from_env();
  const CaptureApi* capture_api = nullptr;  // the real capture when null
  std::chrono::milliseconds first_sample_timeout{5000};
  std::chrono::milliseconds whip_timeout{20000};
};

class Publisher {
 public:
  // Builds everything and negotiates with the WHIP endpoint. On failure every
  // piece built so far is released, and a WHIP resource already made is deleted.
  static Result<std::unique_ptr<Publisher>> start(const EventSinkPtr& events, const StartArgs& args,
                                                  const PublisherOptions& opts = {});

  // What start() hands over, already negotiated and running.
  Publisher(std::string resource_url, std::shared_ptr<PeerSession> pc, StreamStatusPtr status,
            std::unique_ptr<MediaPump> media)
      : resource_url_(std::move(resource_url)),
        peer_connection_(std::move(pc)),
        status_(std::move(status)),
        media_(std::move(media)) {}
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;
  // Runs the stop sequence if stop() has not.
  ~Publisher() { stop(); }

  // Ends the media tasks, deletes the WHIP resource, closes the connection.
  // Never fails; runs once.
  void stop();

  StreamPhase phase() const { return status_->phase(); }
  const std::optional<std::string>& resource_url() const { return resource_url_; }

 private:
  std::optional<std::string> resource_url_;
  std::shared_ptr<PeerSession> peer_connection_;
  StreamStatusPtr status_;
  std::unique_ptr<MediaPump> media_;
  bool stopped_ = false;
};

}  // namespace trellicast
