#pragma once
// One publishing session: the peer connection, the capture, the WHIP
// resource and the media pump, started and stopped in a fixed order.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "capture/screen_capture.h"
#include "commands/quality.h"
#include "webrtc_pub/events.h"
#include "webrtc_pub/peer.h"
#include "webrtc_pub/pump.h"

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
  // piece built so far is released; no WHIP DELETE is sent.
  static Result<std::unique_ptr<Publisher>> start(const AppHandlePtr& app, const StartArgs& args,
                                                  const PublisherOptions& opts = {});

  // Ends the media tasks, deletes the WHIP resource, closes the connection.
  // Never fails. Releasing a Publisher without stop() ends nothing.
  static void stop(std::unique_ptr<Publisher> publisher);

  const StoppedFlag& stopped() const { return stopped_; }
  const std::optional<std::string>& resource_url() const { return resource_url_; }

  Publisher(std::optional<std::string> resource_url, std::shared_ptr<PeerSession> pc, StoppedFlag stopped,
            std::optional<CaptureLoop> media_task)
      : resource_url_(std::move(resource_url)),
        peer_connection_(std::move(pc)),
        stopped_(std::move(stopped)),
        media_task_(std::move(media_task)) {}

 private:
  std::optional<std::string> resource_url_;
  std::shared_ptr<PeerSession> peer_connection_;
  StoppedFlag stopped_;
  std::optional<CaptureLoop> media_task_;
};

}  // namespace trellicast
