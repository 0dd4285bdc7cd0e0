// Media pump costs per 1080p access unit and per 20 ms of audio, and the
// pump's throughput into a null track. Prints its figures; no pass/fail.
//
//   pump_bench [iterations]

#include <stdint.h>  // before x264.h
#include <x264.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <thread>
#include <vector>

#include "capture/screen_capture.h"
#include "common/log.h"
#include "media/opus_stream.h"
#include "media/pump.h"
#include "media/rtp.h"
#include "stream/presets.h"
#include "stream/stream_status.h"

namespace tc = trellicast;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kW = 1920, kH = 1080;
// Microseconds one frame may take, the base of the printed percentages: at 60 fps, 1e6 / 60 is
// about 16,667.
constexpr double kFrameIntervalUs = 1e6 / tc::kFrameRate;

// A desktop-like picture: light background, windows with title bars, rows of
// "text", a scrolling pane and a moving cursor.
void draw_screen(x264_picture_t& pic, int frame) {
  uint8_t* y = pic.img.plane[0];
  const int ys = pic.img.i_stride[0];
  // Integer division makes eight bands of 135 rows, from luma 228 at the top to 235 at the bottom.
  for (int r = 0; r < kH; ++r) std::fill_n(y + r * ys, kW, static_cast<uint8_t>(228 + (r * 8) / kH));
  // Both chroma planes have half the height; 128 is neutral, so the picture is grey. Filling by
  // stride covers the row padding too.
  std::fill_n(pic.img.plane[1], pic.img.i_stride[1] * kH / 2, 128);
  std::fill_n(pic.img.plane[2], pic.img.i_stride[2] * kH / 2, 128);
  struct Win {
    int x, y, w, h;
  } wins[] = {{80, 60, 900, 700}, {700, 300, 1100, 650}, {40, 820, 600, 220}};
  // Painted in array order, so the second window covers the corner of the first where they
  // overlap. Nothing clips these rectangles, so they must stay inside the picture.
  for (int wi = 0; wi < 3; ++wi) {
    const auto& w = wins[wi];
    for (int r = w.y; r < w.y + w.h; ++r) {
      std::fill_n(y + r * ys + w.x, w.w, static_cast<uint8_t>(r < w.y + 28 ? 70 : 250));
    }
    // Text: pseudo-random glyph cells, 7x12 each; the second window scrolls.
    const int scroll = wi == 1 ? frame * 2 : 0;
    for (int line = 0; line * 18 + 40 < w.h - 10; ++line) {
      uint32_t seed = static_cast<uint32_t>(line + scroll / 18 + wi * 1000) * 2654435761u;
      const int ry = w.y + 40 + line * 18 - scroll % 18;
      for (int col = 0; col * 8 + 20 < w.w - 20; ++col) {
        seed = seed * 1103515245u + 12345u;
        // Taken from the high bits, as the low bits of this kind of generator repeat after short
        // periods.
        if ((seed >> 16) % 7 == 0) continue;  // spaces
        const uint32_t glyph = seed;
        for (int gy = 0; gy < 12; ++gy) {
          const int py = ry + gy;
          // A scrolled line can start 23 rows below the window top, inside the 28-row title bar,
          // and the last one can reach a row past the bottom edge; both are cut here.
          if (py < w.y + 30 || py >= w.y + w.h) continue;
          for (int gx = 0; gx < 7; ++gx) {
            // The cell has 84 pixels but the seed 32 bits, so the modulo reuses bits and keeps the
            // shift in range.
            if ((glyph >> ((gy * 7 + gx) % 31)) & 1) y[py * ys + w.x + 20 + col * 8 + gx] = 30;
          }
        }
      }
    }
  }
  // The moduli keep the cursor within columns 400-1599 and rows 500-799 at its tip, so the
  // triangle needs no clipping.
  const int cx = 400 + (frame * 7) % 1200, cy = 500 + (frame * 3) % 300;  // cursor
  for (int r = 0; r < 20; ++r) std::fill_n(y + (cy + r) * ys + cx, r / 2 + 1, 0);
}

// Each member holds one whole Annex B access unit; an empty one means the encoder did not deliver
// it, which main checks.
struct EncodedClip {
  std::vector<uint8_t> keyframe;
  std::vector<uint8_t> delta;  // a typical frame mid-clip
};

// Runs 30 drawn frames through one encoder, keeping the first keyframe and the output of frame 20,
// by which time rate control has some history.
EncodedClip encode_clip() {
  x264_param_t p;
  x264_param_default_preset(&p, "ultrafast", "zerolatency");
  p.i_width = kW;
  p.i_height = kH;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = 60;
  p.i_fps_den = 1;
  // The zerolatency tuning uses sliced threads, so more threads would split each picture into more
  // NAL units and change what the payloader is timed on.
  p.i_threads = 1;
  p.i_log_level = X264_LOG_WARNING;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = 8000;  // the 1080p preset
  p.rc.i_vbv_max_bitrate = 8000;
  // In kbit, so at 8000 kbit/s the buffer holds one second of stream.
  p.rc.i_vbv_buffer_size = 8000;
  // Longer than the clip, so the interval forces no second keyframe and frame 20 stays a delta
  // frame.
  p.i_keyint_max = 1000;
  p.b_annexb = 1;
  // SPS and PPS go in front of each keyframe, so the kept keyframe unit carries its own headers.
  p.b_repeat_headers = 1;
  x264_param_apply_profile(&p, "baseline");
  x264_t* enc = x264_encoder_open(&p);
  if (enc == nullptr) {
    std::fprintf(stderr, "x264_encoder_open failed\n");
    std::exit(1);
  }
  x264_picture_t pic, out;
  x264_picture_alloc(&pic, X264_CSP_I420, kW, kH);
  EncodedClip clip;
  std::vector<size_t> sizes;
  for (int f = 0; f < 30; ++f) {
    draw_screen(pic, f);
    pic.i_pts = f;
    x264_nal_t* nals = nullptr;
    int n = 0;
    const int size = x264_encoder_encode(enc, &nals, &n, &pic, &out);
    if (size <= 0) continue;
    // x264 lays the NAL units of a frame out back to back, so size bytes from the first cover them
    // all. The memory belongs to the encoder and is reused by the next encode call, hence the
    // copy.
    std::vector<uint8_t> au(nals[0].p_payload, nals[0].p_payload + size);
    if (out.b_keyframe && clip.keyframe.empty()) {
      clip.keyframe = std::move(au);
    } else if (f == 20) {
      clip.delta = std::move(au);
    }
  }
  x264_picture_clean(&pic);
  x264_encoder_close(enc);
  return clip;
}

struct Figures {
  double mean_us, p50_us, p99_us;
};

// Needs at least one iteration, since the mean divides by the count and the percentiles index the
// sorted samples. With 2000 samples, p50 is index 1000 and p99 index 1980.
template <typename F>
Figures time_each(int iterations, F f) {
  // Sized up front, so storing a sample never reallocates between timings.
  std::vector<double> us(static_cast<size_t>(iterations));
  for (int i = 0; i < iterations; ++i) {
    const auto t0 = Clock::now();
    f();
    us[static_cast<size_t>(i)] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }
  std::vector<double> sorted = us;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double v : us) sum += v;
  return {sum / iterations, sorted[sorted.size() / 2], sorted[sorted.size() * 99 / 100]};
}

// The payloader, its output vector and the sequencer live across iterations, so buffers already
// grown can be reused. The payload bodies point into au, which must outlive them.
void bench_payloading(const char* name, const std::vector<uint8_t>& au, int iterations) {
  tc::H264Payloader payloader;
  std::vector<tc::H264Payload> payloads;
  tc::RtpSequencer seq;
  size_t packets = 0;
  auto fig = time_each(iterations, [&] {
    if (!payloader.payload(au, tc::kMaxRtpPayload, payloads).ok()) std::abort();
    tc::RtpPacketList list;  // fresh per unit, as in the pump
    tc::build_rtp_packets(payloads, seq, 0, list);
    packets = list.size();
  });
  std::printf(
      "payload+packets  %-9s %7zu B %4zu pkts: mean %7.2f us  p50 %7.2f us  p99 %7.2f us  (%.3f %% of a 60 "
      "fps frame)\n",
      name, au.size(), packets, fig.mean_us, fig.p50_us, fig.p99_us, 100.0 * fig.mean_us / kFrameIntervalUs);
}

void bench_opus(int iterations) {
  auto opus = tc::OpusStream::create(256000);
  if (!opus.ok()) std::abort();
  // 960 stereo frames, interleaved: 20 ms at 48 kHz.
  std::vector<float> frame(1920);
  // The fixed seed gives the same noise on each run.
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.f, 0.05f);
  uint64_t t = 0;
  size_t bytes = 0;
  auto fig = time_each(iterations, [&] {
    // t carries on from one call to the next, so the tones have no phase jump at packet borders.
    for (size_t i = 0; i < 1920; i += 2, ++t) {
      // At 48 kHz these steps are tones of about 440 Hz and 1320 Hz.
      const float s =
          0.3f * std::sin(static_cast<float>(t) * 0.0576f) + 0.2f * std::sin(static_cast<float>(t) * 0.173f);
      frame[i] = s + noise(rng);
      frame[i + 1] = 0.8f * s + noise(rng);
    }
    // At 256 kbit/s a 20 ms packet averages about 640 bytes: 256000 / 8 / 50.
    for (auto& p : opus->push(frame)) bytes += p.data.size();
  });
  std::printf(
      "OpusStream::push 20 ms stereo @ 256 kbit/s: mean %7.2f us  p50 %7.2f us  p99 %7.2f us  (%.2f %% of 20 "
      "ms; %.0f B/pkt)\n",
      fig.mean_us, fig.p50_us, fig.p99_us, 100.0 * fig.mean_us / 20000.0,
      static_cast<double>(bytes) / iterations);
}

// A native capture that only remembers its callbacks; the bench calls them.
struct NullNative {
  // Static because the capture API takes plain function pointers; only one capture can therefore
  // be live at a time.
  static inline tc_video_cb video = nullptr;
  static inline tc_audio_cb audio = nullptr;
  static inline void* user = nullptr;
  static inline int dummy = 0;
  static tc_capture* create(int32_t, int32_t, int32_t, uint32_t, tc_video_cb v, tc_audio_cb a, tc_log_cb,
                            void* u) {
    video = v;
    audio = a;
    user = u;
    // A non-null handle that the functions here never dereference.
    return reinterpret_cast<tc_capture*>(&dummy);
  }
  static int32_t start(tc_capture*) { return 0; }
  static void stop(tc_capture*) {}
  static void destroy(tc_capture*) { video = nullptr, audio = nullptr; }
  static void keyframe(tc_capture*) {}
};

class NullTrack : public tc::RtpTrack {
 public:
  // Relaxed order is enough, as the counters publish no other data.
  tc::Status write_rtp(std::span<const uint8_t> packet) override {
    bytes_.fetch_add(packet.size(), std::memory_order_relaxed);
    packets_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  uint64_t packets() const { return packets_.load(); }

 private:
  std::atomic<uint64_t> packets_{0}, bytes_{0};
};

class NoFeedback : public tc::RtcpFeedbackSource {
 public:
  tc::Result<std::vector<tc::KeyframeRequestKind>> read_rtcp(std::stop_token stop) override {
    std::unique_lock lock(mu_);
    // The predicate is never true, so only a stop request ends the wait. This overload exists only
    // on condition_variable_any.
    cv_.wait(lock, stop, [] { return false; });
    return tc::Error("closed");
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
};

class NullApp : public tc::EventSink {
 public:
  tc::Status emit(std::string_view, const nlohmann::ordered_json&) override { return {}; }
};

void bench_pump(const std::vector<uint8_t>& au, int video_samples) {
  const tc::CaptureApi api{NullNative::create, NullNative::start, NullNative::stop, NullNative::destroy,
                           NullNative::keyframe};
  auto started = tc::ScreenCapture::start(kW, kH, tc::kFrameRate, 8000, api);
  if (!started.ok()) std::abort();
  const uint64_t t0 = 1'000'000'000;
  std::vector<float> chunk(480 * 2, 0.01f);  // 10 ms chunks
  // The first unit and chunk must be delivered before the recv calls below, which take them as the
  // pump's starting samples.
  NullNative::video(au.data(), au.size(), true, kW, kH, t0, NullNative::user);
  NullNative::audio(chunk.data(), 480, t0, NullNative::user);

  auto video = std::make_shared<NullTrack>();
  auto audio = std::make_shared<NullTrack>();
  auto rtcp = std::make_shared<NoFeedback>();
  tc::PumpInputs in;
  in.status = std::make_shared<tc::StreamStatus>(std::make_shared<NullApp>());
  in.capture = started->capture;
  in.video_rtcp = rtcp;
  in.video_track = video;
  in.audio_track = audio;
  in.first_video = std::move(*started->video_rx.recv());
  in.first_audio = std::move(*started->audio_rx.recv());
  in.video_rx = std::move(started->video_rx);
  in.audio_rx = std::move(started->audio_rx);
  in.opus = std::move(tc::OpusStream::create(256000)).value();
  // Packets per unit, from a separate payloader run, give the count to wait for: 30 packets and
  // 1000 samples would mean 30,000.
  const size_t per_au = [&] {
    tc::H264Payloader p;
    std::vector<tc::H264Payload> v;
    (void)p.payload(au, tc::kMaxRtpPayload, v);
    return v.size();
  }();

  const auto start = Clock::now();
  tc::MediaPump pump(std::move(in));
  // Audio in step with video: 10 ms chunks, 5 per 3 frames.
  uint64_t audio_frames = 480;
  for (int i = 1; i < video_samples; ++i) {
    // Timestamps advance by one 60 fps frame in nanoseconds, while the loop itself runs unpaced.
    const uint64_t ts = t0 + static_cast<uint64_t>(i) * 16'666'667;
    NullNative::video(au.data(), au.size(), false, kW, kH, ts, NullNative::user);
    // Frames 3, 4 and 5 bring 1, 2 and 2 chunks: 50 ms of audio for 50 ms of video.
    for (int k = 0; k < (i % 3 == 0 ? 1 : 2); ++k) {
      NullNative::audio(chunk.data(), 480, ts, NullNative::user);
      audio_frames += 480;
    }
  }
  const uint64_t want = per_au * static_cast<uint64_t>(video_samples);
  // A packet takes 960 frames and a leftover chunk fills none: 1000 video samples bring 1666
  // chunks, or 799,680 frames, hence 833 packets.
  const uint64_t want_audio = audio_frames / 960;
  std::optional<double> video_secs;
  while (!video_secs || audio->packets() < want_audio) {
    // Video time is noted when its count is reached, though the loop goes on until audio is done
    // too; the 200 us poll bounds its precision.
    if (!video_secs && video->packets() >= want)
      video_secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "whole pump, null tracks, %zu B units (%zu pkts): %d video samples in %.3f s = %.0f samples/s (%.1f us "
      "each incl. the capture copy, %.3f %% of a 60 fps frame); %llu audio packets (%.1f s of audio) done in "
      "%.3f s\n",
      au.size(), per_au, video_samples, *video_secs, video_samples / *video_secs,
      1e6 * *video_secs / video_samples, 100.0 * (1e6 * *video_secs / video_samples) / kFrameIntervalUs,
      static_cast<unsigned long long>(audio->packets()), static_cast<double>(audio_frames) / 48000.0, secs);

  pump.stop();
  started->capture.reset();
}

}  // namespace

int main(int argc, char** argv) {
  // The final 0 leaves a level already set in the environment in force.
  setenv("TRELLICAST_LOG", "warn", 0);
  tc::log::init();
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::printf("encoding a 1080p screen clip with x264 (8000 kbit/s, baseline)...\n");
  const EncodedClip clip = encode_clip();
  if (clip.keyframe.empty() || clip.delta.empty()) {
    std::fprintf(stderr, "no frames from x264\n");
    return 1;
  }
  bench_payloading("keyframe", clip.keyframe, iterations);
  bench_payloading("delta", clip.delta, iterations * 5);
  bench_opus(iterations);
  // 6000 samples are 100 s of video at 60 fps.
  bench_pump(clip.delta, 6000);
  bench_pump(clip.keyframe, 1000);
  return 0;
}
