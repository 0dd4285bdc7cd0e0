// The peer session against the local ingest over loopback.

#include <dirent.h>
#include <gtest/gtest.h>
#include <opus.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/h264_test_encoder.h"
#include "support/ingest.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/recording_app.h"
#include "webrtc/dtls_certificate.h"
#include "webrtc/liveness.h"
#include "webrtc/peer.h"

namespace trellicast {
namespace {

using namespace std::chrono_literals;

// Splits on line feeds and drops one carriage return from each line, so the checks need not care
// which line ending the SDP uses. A final line break does not add an empty line at the end.
std::vector<std::string> lines_of(const std::string& sdp) {
  std::vector<std::string> out;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    // The empty() test has to come first, because back() on an empty string is undefined.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// The offer's lines grouped by media section (index 0: the session part).
std::vector<std::vector<std::string>> sections_of(const std::string& sdp) {
  // Starting with one empty group gives the lines before the first "m=" a place. An offer with
  // video and audio therefore yields three groups, with the media at 1 and 2.
  std::vector<std::vector<std::string>> out(1);
  for (auto& line : lines_of(sdp)) {
    // The new group is opened before the line is stored, so every media group has its "m=" line at
    // index 0, which the tests read as section[0].
    if (line.rfind("m=", 0) == 0) out.emplace_back();
    out.back().push_back(line);
  }
  return out;
}

// Matches the start of a line, not all of it, so a check passes whatever follows the prefix.
// Searching backwards from position 0 can only match at the very start.
bool has_line(const std::vector<std::string>& lines, const std::string& prefix) {
  for (auto& l : lines)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

// Returns the payload type of the first rtpmap line naming the codec, or an empty string. The
// codec is matched with its leading space and trailing slash, so a longer name does not count, and
// letter case matters.
std::string pt_of(const std::vector<std::string>& section, const std::string& codec) {
  for (auto& l : section) {
    if (l.rfind("a=rtpmap:", 0) == 0 && l.find(" " + codec + "/") != std::string::npos) {
      // "a=rtpmap:" is nine characters long: in "a=rtpmap:96 H264/90000" the first space is at 11,
      // so two characters are taken, "96".
      return l.substr(9, l.find(' ') - 9);
    }
  }
  return {};
}

// Counts the entries Linux keeps in /proc/self/task, one for each thread of this process, leaving
// out "." and "..". The result is 0 if the directory cannot be opened.
size_t thread_count() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Reads the video sender's keyframe requests on a thread until the read fails.
class FeedbackReader {
 public:
  // The thread starts while the object is still being constructed and uses the mutex and both
  // results, so those must already exist. The closure owns the source pointer, which keeps the
  // source alive as long as the loop runs.
  explicit FeedbackReader(std::shared_ptr<RtcpFeedbackSource> src)
      : thread_([this, src = std::move(src)] {
          while (true) {
            // The read waits without the lock, so count() and error() can answer meanwhile. A
            // default stop_token can never ask for a stop, which leaves a failed read as the only
            // way out of the loop.
            auto batch = src->read_rtcp(std::stop_token{});
            std::lock_guard lock(mu_);
            if (!batch) {
              error_ = batch.error().render();
              return;
            }
            kinds_.insert(kinds_.end(), batch->begin(), batch->end());
          }
        }) {}
  // The join returns only after a read has failed, so the peer connection has to be closed before
  // the reader goes out of scope.
  ~FeedbackReader() { thread_.join(); }
  size_t count(KeyframeRequestKind k) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(kinds_.begin(), kinds_.end(), k));
  }
  // Empty as long as the thread is still reading; a value means the loop has ended and no more
  // requests will be added.
  std::optional<std::string> error() {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  std::mutex mu_;
  std::vector<KeyframeRequestKind> kinds_;
  std::optional<std::string> error_;
  // Must stay the last member: members are constructed in the order they are declared, and this
  // one starts running code that uses the others.
  std::thread thread_;
};

// GoogleTest builds a new fixture for every test, so recorded events and captured lines start
// empty each time. Its config() allows loopback ICE, which is how the sessions reach an ingest on
// the same machine.
class PeerSessionTest : public ::testing::Test {
 protected:
  PeerConfig config() {
    PeerConfig cfg;
    cfg.allow_loopback_ice = true;
    return cfg;
  }

  PeerSetup setup() {
    auto s = setup_peer(app_, config());
    if (!s) ADD_FAILURE() << s.error().render();
    return std::move(s).value();
  }

  std::shared_ptr<tc_test::RecordingApp> app_ = std::make_shared<tc_test::RecordingApp>();
  tc_test::LogCapture logs_;
};

// A local session looks up nothing outside: no STUN server in loopback mode
// or when the build names none. The line is read back from webrtcbin.
TEST_F(PeerSessionTest, StunServerOnlyOutsideLoopbackMode) {
  struct Case {
    const char* name;
    std::string stun_host;
    bool loopback;
    std::string line;
  } cases[] = {
      {"loopback ICE", "stun.example.org", true, "[Trellicast] STUN server: none"},
      {"no STUN host in the build", "", false, "[Trellicast] STUN server: none"},
      {"a public session", "127.0.0.1", false, "[Trellicast] STUN server: stun://127.0.0.1:3478"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for each case, so the comparison sees only that session's line. Comparing with a
    // list of one also catches the line being logged twice.
    tc_test::LogCapture logs;
    PeerConfig cfg;
    cfg.stun_host = c.stun_host;
    cfg.allow_loopback_ice = c.loopback;
    auto s = setup_peer(app_, cfg);
    ASSERT_TRUE(s) << s.error().render();
    EXPECT_EQ(logs.matching("STUN server"), std::vector<std::string>{c.line});
    // Closed before the next case starts, so no two of these sessions run at once.
    s->peer_connection->close();
  }
}

TEST_F(PeerSessionTest, LoopbackFromTheEnvironmentUsesNoStun) {
  ::setenv("TRELLICAST_ICE_LOOPBACK", "1", 1);
  // The variable is set only around this call, because the environment is shared by the whole
  // process and would otherwise change later tests. What was read has to live on in cfg.
  PeerConfig cfg = PeerConfig::from_env();
  ::unsetenv("TRELLICAST_ICE_LOOPBACK");
  tc_test::LogCapture logs;
  auto s = setup_peer(app_, cfg);
  ASSERT_TRUE(s) << s.error().render();
  EXPECT_EQ(logs.matching("STUN server"), std::vector<std::string>{"[Trellicast] STUN server: none"});
  s->peer_connection->close();
}

TEST_F(PeerSessionTest, TurnServersFromTheEnvironmentAreTakenAndTheirSecretsNeverLogged) {
  ::setenv("TRELLICAST_TURN_SERVERS",
           "<turn:turn.example.net:3478?transport=tcp>; rel=\"ice-server\"; username=\"u1\"; "
           "credential=\"hunter2-secret\", <turn:other.example.net>; rel=\"ice-server\"; username=\"u2\"; "
           "credential=\"oauth-secret\"; credential-type=\"oauth\", <stun:stun.example.net:3479>; rel=\"ice-server\"",
           1);
  // Capturing starts before the environment is read, so the line about the refused server is among
  // those searched for secrets at the end.
  tc_test::LogCapture logs;
  PeerConfig cfg = PeerConfig::from_env();
  ::unsetenv("TRELLICAST_TURN_SERVERS");
  // Of the three links, the TURN server with credential-type "oauth" is refused; the other TURN
  // server and the STUN server remain.
  ASSERT_EQ(cfg.ice_servers.size(), 2u);
  EXPECT_EQ(cfg.ice_servers[0].host, "turn.example.net");
  EXPECT_EQ(cfg.ice_servers[0].credential, "hunter2-secret");
  EXPECT_EQ(logs.count("ICE server refused"), 1u);

  // Loopback mode on its own gives "STUN server: none", as the cases above show, so the line
  // expected below can come only from the listed server.
  cfg.allow_loopback_ice = true;
  auto s = setup_peer(app_, cfg);
  ASSERT_TRUE(s) << s.error().render();
  // The listed STUN server replaces the configured one.
  EXPECT_EQ(logs.matching("STUN server"),
            std::vector<std::string>{"[Trellicast] STUN server: stun://stun.example.net:3479"});
  EXPECT_EQ(logs.count("did not take"), 0u);
  ASSERT_TRUE(s->peer_connection->create_offer());
  s->peer_connection->close();
  for (const auto& line : logs.matching("")) {
    // Both credentials contain the word "secret", so one search covers the server that was kept
    // and the one that was refused.
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

TEST_F(PeerSessionTest, OfferHasTwoSendOnlySectionsVideoFirstAndNoCandidates) {
  auto peer = setup();
  auto offer = peer.peer_connection->create_offer();
  ASSERT_TRUE(offer) << offer.error().render();

  auto sections = sections_of(*offer);
  // Checked with ASSERT before references to sections 1 and 2 are taken, which would not be valid
  // in a shorter list.
  ASSERT_EQ(sections.size(), 3u) << *offer;  // session part + two media sections
  const auto& video = sections[1];
  const auto& audio = sections[2];
  EXPECT_EQ(video[0].rfind("m=video ", 0), 0u);
  EXPECT_EQ(audio[0].rfind("m=audio ", 0), 0u);
  EXPECT_TRUE(has_line(sections[0], "a=group:BUNDLE "));
  // What both sections must share. No candidate lines may appear, not even the end marker, since
  // the offer is posted without any.
  for (const auto* s : {&video, &audio}) {
    EXPECT_TRUE(has_line(*s, "a=sendonly")) << (*s)[0];
    EXPECT_FALSE(has_line(*s, "a=candidate")) << (*s)[0];
    EXPECT_FALSE(has_line(*s, "a=end-of-candidates")) << (*s)[0];
    EXPECT_TRUE(has_line(*s, "a=ssrc:")) << (*s)[0];
    EXPECT_TRUE(has_line(*s, "a=extmap:") && has_line(*s, "a=rtcp-mux")) << (*s)[0];
  }
  EXPECT_TRUE(has_line(video, "a=msid:corvel corvel-video"));
  EXPECT_TRUE(has_line(audio, "a=msid:corvel corvel-audio"));

  // H.264 at 90 kHz with packetization-mode 1, NACK and retransmission.
  const std::string h264 = pt_of(video, "H264");
  ASSERT_FALSE(h264.empty()) << *offer;
  EXPECT_TRUE(has_line(video, "a=rtpmap:" + h264 + " H264/90000"));
  EXPECT_TRUE(has_line(video, "a=fmtp:" + h264 + " packetization-mode=1;profile-level-id=42001f"));
  EXPECT_TRUE(
      has_line(video, "a=fmtp:98 packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1"));
  EXPECT_TRUE(
      has_line(video, "a=fmtp:100 packetization-mode=1;profile-level-id=640032;level-asymmetry-allowed=1"));
  EXPECT_TRUE(has_line(video, "a=rtcp-fb:" + h264 + " nack"));
  EXPECT_TRUE(has_line(video, "a=rtcp-fb:" + h264 + " transport-cc"));
  EXPECT_TRUE(has_line(video, "a=ssrc-group:FID "));
  const std::string rtx = pt_of(video, "rtx");
  ASSERT_FALSE(rtx.empty());
  // The first retransmission format must point back to the first H.264 format through its apt
  // value, or the receiver would tie repaired packets to the wrong codec.
  EXPECT_TRUE(has_line(video, "a=fmtp:" + rtx + " apt=" + h264));
  // Every retransmission format is numbered above the codec it repairs, so
  // the lowest-numbered format of the section is a codec with its feedback.
  int lowest = 128;
  for (const std::string& l : video) {
    // stoi stops at the first character that is not a digit, so "96 H264/90000" gives 96. The
    // start value 128 lies above every 7-bit payload type, so the first rtpmap line always
    // replaces it.
    if (l.rfind("a=rtpmap:", 0) == 0) lowest = std::min(lowest, std::stoi(l.substr(9)));
    const auto apt = l.find(" apt=");
    if (l.rfind("a=fmtp:", 0) == 0 && apt != std::string::npos) {
      // For "a=fmtp:97 apt=96", skipping the seven characters of "a=fmtp:" gives 97 and skipping
      // the five of " apt=" gives 96; 97 > 96 passes.
      EXPECT_GT(std::stoi(l.substr(7)), std::stoi(l.substr(apt + 5))) << l;
    }
  }
  EXPECT_TRUE(has_line(video, "a=rtpmap:" + std::to_string(lowest) + " H264/90000")) << *offer;
  for (const char* fb : {" nack", " nack pli", " transport-cc"}) {
    EXPECT_TRUE(has_line(video, "a=rtcp-fb:" + std::to_string(lowest) + fb)) << fb << "\n" << *offer;
  }

  // Opus 48000/2 with its format line.
  std::string opus = pt_of(audio, "OPUS");
  // The codec name may be written in capitals or in small letters, and pt_of tells the two apart,
  // so both spellings are tried.
  if (opus.empty()) opus = pt_of(audio, "opus");
  ASSERT_FALSE(opus.empty()) << *offer;
  EXPECT_TRUE(has_line(audio, "a=rtpmap:" + opus + " OPUS/48000/2") ||
              has_line(audio, "a=rtpmap:" + opus + " opus/48000/2"));
  EXPECT_TRUE(has_line(audio, "a=fmtp:" + opus + " minptime=10;useinbandfec=1"));
}

// Opus packets of a 440 Hz tone, 20 ms each.
std::vector<std::vector<uint8_t>> opus_packets(int count) {
  int err = 0;
  // The deleter is libopus's own destroy function, so the encoder is released on every way out of
  // this function.
  std::unique_ptr<OpusEncoder, decltype(&opus_encoder_destroy)> enc(
      opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err), opus_encoder_destroy);
  EXPECT_EQ(err, OPUS_OK);
  std::vector<std::vector<uint8_t>> out;
  // At 48 kHz, 20 ms is 960 samples for each channel; the buffer holds twice that because left and
  // right alternate.
  std::vector<float> pcm(960 * 2);
  for (int p = 0; p < count; ++p) {
    for (int i = 0; i < 960; ++i) {
      // The phase is taken from the sample's position in the whole run, p * 960 + i, so the tone
      // continues from one packet to the next without a jump.
      float v = 0.2f * std::sin(2.0f * float(M_PI) * 440.0f * float(p * 960 + i) / 48000.0f);
      pcm[2 * i] = pcm[2 * i + 1] = v;
    }
    std::array<uint8_t, 1500> buf{};
    int n = opus_encode_float(enc.get(), pcm.data(), 960, buf.data(), static_cast<opus_int32>(buf.size()));
    EXPECT_GT(n, 0);
    // opus_encode_float returns a negative code on failure. Taking at least 0 keeps the range
    // valid, and the packet is then empty.
    out.emplace_back(buf.begin(), buf.begin() + std::max(n, 0));
  }
  return out;
}

tc_test::HttpResponse post_offer(const tc_test::IngestServer& ingest, const std::string& offer) {
  return tc_test::http_request("POST", ingest.whip_url(), offer,
                               {"Content-Type: application/sdp", "Accept: application/sdp"});
}

// Runs the command through the shell and returns what it wrote to standard output. The exit status
// is not looked at; a command that cannot start gives an empty string, and the caller's search for
// expected text then fails.
std::string run_output(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    pclose(f);
  }
  return out;
}

// The offer's fingerprint is that of our ECDSA certificate, not GStreamer's
// own RSA one; the ingest's check of the certificate actually used against
// it is what the connecting tests rely on.
TEST_F(PeerSessionTest, OfferFingerprintIsOurCertificate) {
  // The same call that gives the session its certificate is asked here for the fingerprint, so the
  // offer is compared with the real value and not with a constant.
  const auto& cert = dtls_certificate();
  ASSERT_TRUE(cert) << cert.error().render();
  EXPECT_NE(cert->pem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(cert->pem.find("BEGIN PRIVATE KEY"), std::string::npos);
  auto peer = setup();
  auto offer = peer.peer_connection->create_offer();
  ASSERT_TRUE(offer) << offer.error().render();
  for (const auto& section : sections_of(*offer)) {
    // The session part comes first and has no "m=" line; only the media sections are required to
    // carry the fingerprint.
    if (section[0].rfind("m=", 0) != 0) continue;
    EXPECT_TRUE(has_line(section, "a=fingerprint:sha-256 " + cert->fingerprint)) << *offer;
  }
}

// A whole publish from offer to DELETE: connect, send about a second of paced media, compare the
// ingest's own counts, read its keyframe requests, then check the recording and what closing does.
// The steps build on each other, so the early ones use ASSERT.
TEST_F(PeerSessionTest, PublishesMediaTheIngestDecodesAndReadsItsKeyframeRequests) {
  tc_test::TempDir dir;
  const std::string recording = dir.path() + "/arrived.mkv";
  tc_test::IngestServer ingest({"--record", recording, "--timestamps"});
  auto peer = setup();
  auto offer = peer.peer_connection->create_offer();
  ASSERT_TRUE(offer) << offer.error().render();

  auto resp = post_offer(ingest, *offer);
  ASSERT_EQ(resp.status, 201) << resp.error << resp.body << ingest.output();
  // The Location is needed at the end for the DELETE, so its absence is reported here and not as a
  // puzzling failure there.
  ASSERT_TRUE(resp.headers.count("location"));
  auto applied = peer.peer_connection->apply_answer(resp.body);
  ASSERT_TRUE(applied) << applied.error().render();
  // The answer's H.264 choice is logged.
  EXPECT_GE(logs_.count("[Trellicast] WHEP answer rtpmap: a=rtpmap:"), 1u);
  EXPECT_GE(logs_.count("[Trellicast] WHEP answer fmtp: a=fmtp:"), 1u);

  // Applying the answer only starts the connection; ICE and DTLS finish in the background, hence
  // the wait.
  ASSERT_TRUE(tc_test::eventually(
      [&] { return peer.peer_connection->connection_state() == PeerConnectionState::Connected; }, 10s))
      << ingest.output();
  EXPECT_TRUE(tc_test::eventually([&] { return !app_->named(kEventStreamWarningClear).empty(); }, 5s));
  EXPECT_GE(logs_.count("[Trellicast] peer connection state -> Connected"), 1u);
  // at(0) throws on an empty list, so a missing event fails the test where operator[] would be
  // undefined.
  EXPECT_EQ(app_->named(kEventStreamWarningClear).at(0).payload, "network-disconnected");

  FeedbackReader reader(peer.video_sender);

  // About a second of 25 fps video and 20 ms audio, paced like a live source.
  constexpr int kFrames = 25;
  tc_test::H264TestEncoder encoder(320, 240, 25);
  tc_test::H264RtpPacketizer packetizer;
  auto audio = opus_packets(2 * kFrames);
  uint16_t audio_seq = 1;
  // Each tick is 20 ms: one audio packet every tick, one video frame every second tick. At tick 4
  // the audio timestamp is 4 * 960 = 3840 at 48 kHz and that of frame 2 is 7200 at 90 kHz, both 80
  // ms, so the two streams stay in step.
  for (int tick = 0; tick < 2 * kFrames; ++tick) {
    auto a = tc_test::rtp_packet(audio_seq++, static_cast<uint32_t>(tick * 960), tick == 0, audio[tick]);
    ASSERT_TRUE(peer.audio_track->write_rtp(a));
    if (tick % 2 == 0) {
      const int frame = tick / 2;
      // The brightness rises by 4 a frame, from 40 to 136 at frame 24, so it stays within a byte
      // and each picture differs from the last.
      auto pic = encoder.encode(static_cast<uint8_t>(40 + frame * 4), 90, 200, frame == 0);
      for (auto& pkt : packetizer.packetize(pic.annexb, static_cast<uint32_t>(frame * 3600))) {
        auto st = peer.video_track->write_rtp(pkt);
        ASSERT_TRUE(st) << st.error().render();
      }
    }
    std::this_thread::sleep_for(20ms);
  }

  nlohmann::json session;
  EXPECT_TRUE(tc_test::eventually(
      [&] {
        // Written to the outer variable, so the checks below, and the message on failure, use the
        // last state polled.
        session = ingest.last_session();
        // One of the 25 frames may still be missing, and half of the 50 audio packets are enough,
        // so the wait does not depend on the very end of either stream.
        return session["video_frames_decoded"].get<int>() >= kFrames - 1 &&
               session["audio_frames_decoded"].get<int>() >= kFrames;
      },
      15s))
      << session.dump(1);
  EXPECT_EQ(session["state"], "connected");
  EXPECT_EQ(session["width"], 320);
  EXPECT_EQ(session["height"], 240);
  EXPECT_GE(session["keyframes"].get<int>(), 1);
  EXPECT_EQ(session["decode_errors"], 0);
  EXPECT_EQ(session["audio_channels"], 2);
  // Every decoded frame must have its own arrival entry, which is what --timestamps was passed
  // for.
  EXPECT_EQ(session["frame_arrivals"].size(), session["video_frames_decoded"].get<size_t>());

  // Keyframe requests from the ingest come out of the feedback read, told
  // apart. The stack drops a request that follows another within a round
  // trip, as a real server's repeated requests would be; so ask again.
  for (auto [kind, name] :
       {std::pair{KeyframeRequestKind::Pli, "pli"}, std::pair{KeyframeRequestKind::Fir, "fir"}}) {
    EXPECT_TRUE(tc_test::eventually(
        [&] {
          // Looks before asking, so no further request is sent once one has come through; the 200
          // ms pause gives the request time to travel before the count is read again.
          if (reader.count(kind) >= 1) return true;
          EXPECT_TRUE(ingest.request_keyframe(name));
          std::this_thread::sleep_for(200ms);
          return reader.count(kind) >= 1;
        },
        10s))
        << name;
  }

  // DELETE on the Location ends the ingest's session and its recording.
  auto del =
      tc_test::http_request("DELETE", tc_test::resolve_location(ingest.base_url(), resp.headers["location"]));
  EXPECT_EQ(del.status, 200) << del.error;
  // Fetched again, because the copy from the polling above was taken before the DELETE.
  session = ingest.last_session();
  EXPECT_EQ(session["delete_received"], true);
  EXPECT_EQ(session["state"], "closed");
  // ffprobe prints one line for each stream, so the video line reads "h264,320,240". It runs after
  // the DELETE, when the ingest has ended the recording.
  auto probe =
      run_output("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " + recording);
  EXPECT_NE(probe.find("h264,320,240"), std::string::npos) << probe;
  // The recording holds the audio as AAC although it was sent as Opus, so finding it shows the
  // ingest decoded the sound and encoded it again.
  EXPECT_NE(probe.find("aac"), std::string::npos) << probe;

  // Closing ends the feedback read and the tracks.
  peer.peer_connection->close();
  EXPECT_TRUE(tc_test::eventually([&] { return reader.error().has_value(); }, 5s));
  EXPECT_FALSE(peer.video_track->write_rtp(audio[0]));
  // A read begun after the close must fail as well, and at once; its empty stop token could not
  // end it.
  EXPECT_FALSE(peer.video_sender->read_rtcp(std::stop_token{}));
  peer.peer_connection->close();  // again: no effect
  // A close we ask for ourselves must not be reported to the app as a network failure.
  EXPECT_EQ(app_->named(kEventStreamError).size(), 0u);
}

// What the peer reports back about our streams, as the congestion side sees it.
class RecordingFeedback : public congestion::FeedbackSink {
 public:
  void on_transport_feedback(std::span<const congestion::PacketFeedback>) override {}
  void on_remb(int64_t bps) override {
    std::lock_guard lock(mu_);
    rembs_.push_back(bps);
  }
  // The round trip is not known in every report, so rtts_ can be shorter than losses_ and the two
  // must not be matched by index.
  void on_receiver_report(double fraction_lost, std::optional<int64_t> rtt_us) override {
    std::lock_guard lock(mu_);
    losses_.push_back(fraction_lost);
    if (rtt_us) rtts_.push_back(*rtt_us);
  }
  // Like the other getters, this returns a copy made under the lock, so the test can go through it
  // while the session adds more values.
  std::vector<int64_t> rembs() const {
    std::lock_guard lock(mu_);
    return rembs_;
  }
  std::vector<double> losses() const {
    std::lock_guard lock(mu_);
    return losses_;
  }
  std::vector<int64_t> rtts() const {
    std::lock_guard lock(mu_);
    return rtts_;
  }

 private:
  // Mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  std::vector<int64_t> rembs_;
  std::vector<double> losses_;
  std::vector<int64_t> rtts_;
};

// The ingest (aiortc) accepts the absolute send time, estimates the rate from
// it and answers with REMB; its receiver reports give the loss it sees (here
// its own simulated loss on video) and, once it has seen our sender reports,
// the round trip.
TEST_F(PeerSessionTest, RembAndReceiverReportsFromTheIngestReachTheFeedbackSink) {
  tc_test::IngestServer ingest({"--loss", "10"});
  auto feedback = std::make_shared<RecordingFeedback>();
  PeerConfig cfg = config();
  // The sink has to be in the config before setup_peer is called, so this test builds its own
  // session instead of using the fixture's setup().
  cfg.feedback = feedback;
  auto setup = setup_peer(app_, cfg);
  ASSERT_TRUE(setup) << setup.error().render();
  auto& peer = *setup;
  auto offer = peer.peer_connection->create_offer();
  ASSERT_TRUE(offer) << offer.error().render();
  const auto offered = sections_of(*offer);
  const std::string abs_send_time = "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
  EXPECT_TRUE(has_line(offered[1], abs_send_time)) << *offer;

  auto resp = post_offer(ingest, *offer);
  ASSERT_EQ(resp.status, 201) << resp.error << ingest.output();
  // The extension must come back in the answer's video section under the same number, 2; without
  // it the ingest would have no send times to estimate from.
  EXPECT_TRUE(has_line(sections_of(resp.body)[1], abs_send_time)) << resp.body;
  ASSERT_TRUE(peer.peer_connection->apply_answer(resp.body));

  tc_test::H264TestEncoder encoder(320, 240, 25);
  tc_test::H264RtpPacketizer packetizer(600);
  auto audio = opus_packets(2);
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  int frame = 0;
  const auto lossy = [&] {
    // One copy is taken and searched. Calling losses() once for begin() and again for end() would
    // give iterators into two different vectors.
    const auto l = feedback->losses();
    return std::any_of(l.begin(), l.end(), [](double x) { return x > 0; });
  };
  // Sends until a rate estimate, a round trip and a nonzero loss have all been seen, or until 8
  // seconds have passed; the checks after the loop tell which of them is missing.
  while (std::chrono::steady_clock::now() < deadline &&
         (feedback->rembs().empty() || feedback->rtts().empty() || !lossy())) {
    auto pic = encoder.encode(static_cast<uint8_t>(frame * 7), 90, 200, frame == 0);
    for (auto& pkt : packetizer.packetize(pic.annexb, static_cast<uint32_t>(frame * 3600))) {
      ASSERT_TRUE(peer.video_track->write_rtp(pkt));
    }
    // One audio packet goes out with each frame, every 40 ms, so its timestamp moves by 1920,
    // which is 40 ms at 48 kHz. Two encoded packets are enough, used in turn.
    auto a = tc_test::rtp_packet(static_cast<uint16_t>(frame + 1), static_cast<uint32_t>(frame * 1920), false,
                                 audio[static_cast<size_t>(frame % 2)]);
    ASSERT_TRUE(peer.audio_track->write_rtp(a));
    ++frame;
    std::this_thread::sleep_for(40ms);
  }
  const auto rembs = feedback->rembs();
  ASSERT_FALSE(rembs.empty()) << ingest.last_session().dump(1);
  for (int64_t bps : rembs) EXPECT_GT(bps, 0);
  EXPECT_TRUE(lossy());
  // The simulated loss is far below half, so a larger fraction would point to a wrongly scaled
  // value or to real trouble on the path.
  for (double loss : feedback->losses()) EXPECT_LT(loss, 0.5);
  // Loopback: well under a second, never negative.
  const auto rtts = feedback->rtts();
  ASSERT_FALSE(rtts.empty());
  for (int64_t rtt : rtts) {
    EXPECT_GE(rtt, 0);
    // Round trips are in microseconds, so this bound is one second.
    EXPECT_LT(rtt, 1'000'000);
  }
  peer.peer_connection->close();
}

// Packets the ingest loses come back as retransmissions: every frame decodes.
// With RTX as RTX packets; against an answer without RTX (as pion answers) as
// the original packets again, which the ingest sees arrive a second time.
TEST_F(PeerSessionTest, LostPacketsAreRetransmittedOnNack) {
  constexpr int kFrames = 30;
  tc_test::H264TestEncoder encoder(320, 240, 25);
  tc_test::H264RtpPacketizer packetizer(120);  // several packets per frame
  // The encoder and packetizer carry on from one round into the next, while the ingest and the
  // peer are new each time.
  for (const bool rtx : {true, false}) {
    SCOPED_TRACE(rtx ? "RTX" : "no RTX in the answer");
    std::vector<std::string> args = {"--loss", "8"};
    if (!rtx) args.push_back("--no-rtx");
    tc_test::IngestServer ingest(args);
    auto peer = setup();
    auto offer = peer.peer_connection->create_offer();
    ASSERT_TRUE(offer) << offer.error().render();
    auto resp = post_offer(ingest, *offer);
    ASSERT_EQ(resp.status, 201) << resp.error << ingest.output();
    // Makes sure the answer really has, or lacks, RTX; otherwise a round could pass by testing the
    // other way of repairing.
    ASSERT_EQ(resp.body.find(" rtx/") != std::string::npos, rtx) << resp.body;
    ASSERT_TRUE(peer.peer_connection->apply_answer(resp.body));

    for (int frame = 0; frame < kFrames; ++frame) {
      auto pic = encoder.encode(static_cast<uint8_t>(40 + frame * 4), 90, 200, frame == 0);
      for (auto& pkt : packetizer.packetize(pic.annexb, static_cast<uint32_t>(frame * 3600))) {
        ASSERT_TRUE(peer.video_track->write_rtp(pkt));
      }
      std::this_thread::sleep_for(40ms);
    }
    nlohmann::json session;
    EXPECT_TRUE(tc_test::eventually(
        [&] {
          session = ingest.last_session();
          return session["video_frames_decoded"].get<int>() >= kFrames - 1;
        },
        15s))
        << session.dump(1);
    // Frames would also decode if nothing had been lost, so the test needs proof that packets were
    // dropped and that the ingest asked for them again.
    EXPECT_GT(session["rtp_dropped"].get<int>(), 0) << session.dump(1);
    EXPECT_GT(session["nacks_sent"].get<int>(), 0) << session.dump(1);
    // The flag selects which counter must have grown and, on the next line, which must still be
    // zero: with RTX, repairs arrive as RTX packets and no original twice, and without it the
    // other way round.
    EXPECT_GT(session[rtx ? "rtx_received" : "originals_resent"].get<int>(), 0) << session.dump(1);
    EXPECT_EQ(session[rtx ? "originals_resent" : "rtx_received"].get<int>(), 0) << session.dump(1);
    EXPECT_EQ(session["decode_errors"], 0);
    // The retransmissions' bytes are counted for the pacing budget.
    EXPECT_GT(peer.retransmitted_bytes->load(), 0u);

    // Closing while a sender is writing: its next write fails, nothing hangs.
    std::atomic<bool> writing{false};
    // Sends one encoded picture over and over, without pauses, under rising timestamps. A refused
    // write is the only way out, so the thread ends only if closing makes writes fail.
    std::thread sender([&] {
      auto pic = encoder.encode(1, 2, 3);
      for (uint32_t ts = 0;; ts += 3600) {
        for (auto& pkt : packetizer.packetize(pic.annexb, ts)) {
          if (!peer.video_track->write_rtp(pkt)) return;
          writing = true;
        }
      }
    });
    // Waits for one successful write, so that the close lands while the sender is busy and not
    // before it has begun.
    ASSERT_TRUE(tc_test::eventually([&] { return writing.load(); }, 5s));
    peer.peer_connection->close();
    // A write left blocked by the close would show here, as a join that does not return.
    sender.join();
  }
}

TEST_F(PeerSessionTest, AnswerThatIsNotSdpFailsWithTheParseError) {
  auto peer = setup();
  // The offer is made first so that the text of the answer is the only thing wrong when it is
  // applied.
  ASSERT_TRUE(peer.peer_connection->create_offer());
  auto st = peer.peer_connection->apply_answer("this is not an answer");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().render().find("SDP parse error"), std::string::npos) << st.error().render();
  // The tracks were never bound: a write is refused, not sent with a made-up type.
  std::vector<uint8_t> pkt(20, 0);
  // 0x80 sets RTP version 2 with no padding, extension or extra sources, so the 20 bytes form a
  // valid packet with a 12-byte header. It can then be refused only because nothing was
  // negotiated.
  pkt[0] = 0x80;
  auto w = peer.video_track->write_rtp(pkt);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().render().find("not negotiated"), std::string::npos);
}

TEST_F(PeerSessionTest, ReleasedOrClosedSessionsLeaveNoThreads) {
  // The first session starts GStreamer's process-wide helpers.
  { auto warm = setup(); }
  std::this_thread::sleep_for(200ms);
  // Taken after a first session has come and gone and 200 ms have passed, so the helper threads
  // that stay for the life of the process are part of the baseline.
  const size_t before = thread_count();
  // Sessions 0 and 2 are closed and then released, session 1 is only released, so both ways of
  // ending one have to give back their threads.
  for (int i = 0; i < 3; ++i) {
    auto peer = setup();
    ASSERT_TRUE(peer.peer_connection->create_offer());
    if (i % 2 == 0) peer.peer_connection->close();  // else released without close
  }
  // Threads may take a moment to end, hence the wait. Fewer than before is fine too, since a
  // helper may stop in the meantime.
  EXPECT_TRUE(tc_test::eventually([&] { return thread_count() <= before; }, 10s))
      << thread_count() << " threads, " << before << " before";
}

// The connection-state reaction: which events leave, in which order.
TEST(PeerConnectionStateTest, DisconnectAndRecoveryEmitClearWarningClear) {
  auto app = std::make_shared<tc_test::RecordingApp>();
  StreamStatus status(app);
  // Five states lead to three events: New and Connecting are silent, and each Connected sends a
  // clear, the first one included.
  for (auto s : {PeerConnectionState::New, PeerConnectionState::Connecting, PeerConnectionState::Connected,
                 PeerConnectionState::Disconnected, PeerConnectionState::Connected}) {
    emit_for_connection_state(status, s);
  }
  auto events = app->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, kEventStreamWarningClear);
  EXPECT_EQ(events[0].payload, "network-disconnected");
  EXPECT_EQ(events[1].name, kEventStreamWarning);
  // Compared as serialized text, so the order of the keys is checked along with the wording.
  EXPECT_EQ(events[1].payload.dump(),
            "{\"id\":\"network-disconnected\",\"category\":\"network\",\"message\":\"Network connection "
            "dropped \u2014 "
            "trying to recover\u2026\"}");
  EXPECT_EQ(events[2].name, kEventStreamWarningClear);
  // A disconnect is only a warning; the stream must not count as ending because of it.
  EXPECT_FALSE(status.ending());
}

TEST(PeerConnectionStateTest, FailedEmitsTheErrorOnceAndNothingAfterStop) {
  tc_test::LogCapture logs;
  {
    auto app = std::make_shared<tc_test::RecordingApp>();
    StreamStatus status(app);
    emit_for_connection_state(status, PeerConnectionState::Failed);
    // The repeated Failed must add nothing: the app gets one error for each stream.
    emit_for_connection_state(status, PeerConnectionState::Failed);
    ASSERT_EQ(app->events().size(), 1u);
    EXPECT_EQ(app->events()[0].name, kEventStreamError);
    EXPECT_EQ(app->events()[0].payload,
              "Network connection failed and could not recover. Check your internet connection.");
    EXPECT_EQ(status.phase(), StreamPhase::Failed);
  }
  {
    auto app = std::make_shared<tc_test::RecordingApp>();
    StreamStatus status(app);
    status.request_stop();  // stop_stream came first
    emit_for_connection_state(status, PeerConnectionState::Failed);
    // After a stop, both Failed and Closed are expected consequences of shutting down, so neither
    // reaches the app.
    emit_for_connection_state(status, PeerConnectionState::Closed);
    EXPECT_TRUE(app->events().empty());
  }
  // Logging a state is a call of its own, apart from the event reaction tested above, which was
  // never given Disconnected.
  log_connection_state(PeerConnectionState::Disconnected);
  EXPECT_EQ(logs.count("[Trellicast] peer connection state -> Disconnected"), 1u);
}

// The tracker's two guards around the first Connected: a handshake that ends
// once the stream is ending connects nothing (no line, no event, no media
// opened), and the deadline fails only a session that never connected.
TEST(PeerConnectionStateTest, NoConnectedOnceEndingAndTheDeadlineFailsOnlyTheNeverConnected) {
  tc_test::LogCapture logs;
  {
    auto app = std::make_shared<tc_test::RecordingApp>();
    auto status = std::make_shared<StreamStatus>(app);
    StateTracker tracker(status);
    tracker.on_stack_state(PeerConnectionState::Connecting);
    tracker.evaluate();
    // The stop falls between Connecting and Connected, the moment at which a handshake can still
    // finish for a stream that is going away.
    status->request_stop();
    tracker.on_stack_state(PeerConnectionState::Connected);
    tracker.evaluate();
    // The deadline passing after a stop must be silent as well: the phase stays Stopping and no
    // error goes out.
    tracker.connect_deadline_passed();
    EXPECT_EQ(logs.count("[Trellicast] peer connection state -> Connecting"), 1u);
    EXPECT_EQ(logs.count("[Trellicast] peer connection state -> Connected"), 0u);
    // Zero stands for a stream that never connected; the last case checks the opposite.
    EXPECT_EQ(status->connected_at_ns(), 0u);
    EXPECT_TRUE(app->events().empty());
    EXPECT_EQ(status->phase(), StreamPhase::Stopping);
  }
  {
    auto app = std::make_shared<tc_test::RecordingApp>();
    auto status = std::make_shared<StreamStatus>(app);
    StateTracker tracker(status);
    tracker.on_stack_state(PeerConnectionState::Connecting);
    tracker.evaluate();
    // Called directly, so the test need not wait the 10 seconds named in the log line.
    tracker.connect_deadline_passed();
    ASSERT_EQ(app->events().size(), 1u);
    EXPECT_EQ(app->events()[0].name, kEventStreamError);
    EXPECT_EQ(app->events()[0].payload,
              "Network connection failed and could not recover. Check your internet connection.");
    EXPECT_EQ(status->phase(), StreamPhase::Failed);
    EXPECT_EQ(logs.count("[Trellicast] peer connection not connected 10 s after the answer (still Connecting)"), 1u);
    // The handshake ending now changes nothing.
    tracker.on_stack_state(PeerConnectionState::Connected);
    tracker.evaluate();
    EXPECT_EQ(logs.count("[Trellicast] peer connection state -> Connected"), 0u);
    // Still the one error from the deadline: a late handshake brings neither a clear event nor a
    // second error.
    EXPECT_EQ(app->events().size(), 1u);
  }
  {
    auto app = std::make_shared<tc_test::RecordingApp>();
    auto status = std::make_shared<StreamStatus>(app);
    StateTracker tracker(status);
    tracker.on_stack_state(PeerConnectionState::Connected);
    tracker.evaluate();
    // With the session connected, the same call has to do nothing, so a deadline that fires late
    // cannot end a running stream.
    tracker.connect_deadline_passed();
    EXPECT_NE(status->connected_at_ns(), 0u);
    EXPECT_EQ(app->named(kEventStreamError).size(), 0u);
    EXPECT_FALSE(status->ending());
  }
}

}  // namespace
}  // namespace trellicast
