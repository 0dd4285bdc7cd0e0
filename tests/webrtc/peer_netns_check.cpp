// A real network cut: the ingest runs in its own network namespace, joined to
// ours by a veth pair; taking the link down and up again must show as
// Disconnected and Connected. Needs root and `ip netns`; skips otherwise.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "support/h264_test_encoder.h"
#include "support/ingest.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/recording_app.h"
#include "webrtc/peer.h"

namespace trellicast {
namespace {

using namespace std::chrono_literals;

bool run(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// A namespace with one end of a veth pair; the other end stays with us.
class NetnsLink {
 public:
  NetnsLink() {
    const int id = static_cast<int>(getpid() % 100000);
    ns_ = "tcpeer" + std::to_string(id);
    host_if_ = "tcv" + std::to_string(id) + "h";
    ns_if_ = "tcv" + std::to_string(id) + "n";
    const int net = 16 + static_cast<int>(getpid() % 200);
    host_ip_ = "10.213." + std::to_string(net) + ".1";
    ns_ip_ = "10.213." + std::to_string(net) + ".2";
    if (geteuid() != 0) {
      why_not_ = "needs root";
      return;
    }
    if (!run("ip netns add " + ns_)) {
      why_not_ = "cannot create a network namespace";
      return;
    }
    created_ = true;
    ok_ = run("ip link add " + host_if_ + " type veth peer name " + ns_if_) &&
          run("ip link set " + ns_if_ + " netns " + ns_) &&
          run("ip addr add " + host_ip_ + "/30 dev " + host_if_) && run("ip link set " + host_if_ + " up") &&
          run(exec() + " ip addr add " + ns_ip_ + "/30 dev " + ns_if_) &&
          run(exec() + " ip link set " + ns_if_ + " up") && run(exec() + " ip link set lo up");
    if (!ok_) why_not_ = "cannot set up a veth pair";
  }
  ~NetnsLink() {
    if (!created_) return;
    run("ip link del " + host_if_);
    run("ip netns del " + ns_);
  }
  bool ok() const { return ok_; }
  const std::string& why_not() const { return why_not_; }
  std::string exec() const { return "ip netns exec " + ns_; }
  const std::string& ns() const { return ns_; }
  const std::string& ns_ip() const { return ns_ip_; }
  bool set_up(bool up) { return run("ip link set " + host_if_ + (up ? " up" : " down")); }

 private:
  std::string ns_, host_if_, ns_if_, host_ip_, ns_ip_, why_not_;
  bool created_ = false;
  bool ok_ = false;
};

TEST(PeerNetnsTest, LinkDownAndUpEmitsClearWarningClear) {
  NetnsLink link;
  if (!link.ok()) GTEST_SKIP() << "network namespaces unavailable: " << link.why_not();

  tc_test::IngestServer ingest({"--host", link.ns_ip()}, {"ip", "netns", "exec", link.ns()});
  auto app = std::make_shared<tc_test::RecordingApp>();
  tc_test::LogCapture logs;
  PeerConfig cfg;
  cfg.stun_host = "127.0.0.1";
  auto setup = setup_peer(app, cfg);
  ASSERT_TRUE(setup) << setup.error().render();
  auto& peer = *setup;
  auto offer = peer.peer_connection->create_offer();
  ASSERT_TRUE(offer) << offer.error().render();
  auto resp = tc_test::http_request("POST", ingest.whip_url(), *offer, {"Content-Type: application/sdp"});
  ASSERT_EQ(resp.status, 201) << resp.error << ingest.output();
  ASSERT_TRUE(peer.peer_connection->apply_answer(resp.body));
  ASSERT_TRUE(tc_test::eventually(
      [&] { return peer.peer_connection->connection_state() == PeerConnectionState::Connected; }, 10s))
      << ingest.output();

  // Keep media flowing as the pump would.
  std::atomic<bool> done{false};
  std::thread pump([&] {
    tc_test::H264TestEncoder enc(160, 120, 25);
    tc_test::H264RtpPacketizer pkt;
    for (uint32_t n = 0; !done; ++n) {
      auto pic = enc.encode(static_cast<uint8_t>(n), 128, 128, n % 50 == 0);
      for (auto& p : pkt.packetize(pic.annexb, n * 3600)) (void)peer.video_track->write_rtp(p);
      std::this_thread::sleep_for(40ms);
    }
  });

  const auto named = [&](std::string_view name) { return app->named(name).size(); };
  EXPECT_TRUE(tc_test::eventually([&] { return named(kEventStreamWarningClear) == 1; }, 2s));
  // Long enough for the session to learn the ingest's report rhythm (about one a second).
  std::this_thread::sleep_for(6s);
  // A 3 s cut: the peer's silence outlasts it until its next report (up to a
  // second or so later), and is noticed.
  ASSERT_TRUE(link.set_up(false));
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(link.set_up(true));
  const bool dropped = tc_test::eventually([&] { return named(kEventStreamWarning) == 1; }, 2s);
  const bool recovered =
      dropped && tc_test::eventually([&] { return named(kEventStreamWarningClear) == 2; }, 40s);
  done = true;
  pump.join();
  EXPECT_TRUE(dropped) << "no Disconnected after the link went down";
  EXPECT_TRUE(recovered) << "no Connected after the link came back";

  auto events = app->events();
  std::vector<std::string> names;
  for (auto& e : events) names.push_back(e.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{std::string(kEventStreamWarningClear), std::string(kEventStreamWarning),
                                      std::string(kEventStreamWarningClear)}));
  EXPECT_EQ(logs.count("[Trellicast] peer connection state -> Disconnected"), 1u);

  // Failed after `stopped` is set reports nothing: stop first, then cut for good.
  peer.status->request_stop();
  peer.peer_connection->close();
  EXPECT_EQ(app->named(kEventStreamError).size(), 0u);
}

}  // namespace
}  // namespace trellicast
