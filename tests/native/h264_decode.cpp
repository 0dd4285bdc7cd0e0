/*
 * Decodes one H.264 access unit at a time with libavcodec and copies the picture into tightly
 * packed planes that can be read back as RGB. In strict mode the decoder's own log serves as a
 * second result: a process-wide callback files lines under the codec context that logged them, and
 * decode() then searches them for problems and picture numbers. The map of contexts and the line
 * lists it points to share one mutex, which must not be held while libavcodec runs, because the
 * callback takes it too.
 */
#include "h264_decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

namespace tc_test {
namespace {

// What the strict decoders log, by codec context: libavcodec's log callback is process-wide.
std::mutex g_logs_mu;
std::map<const void*, std::vector<std::string>*> g_logs;

// Lines from contexts that are not registered, such as those of non-strict decoders, are dropped
// here. In libavcodec a lower level is more severe, so the first test catches warnings, errors and
// worse.
void on_av_log(void* avcl, int level, const char* fmt, va_list args) {
  char line[1024];
  std::vsnprintf(line, sizeof line, fmt, args);
  std::lock_guard lock(g_logs_mu);
  auto it = g_logs.find(avcl);
  if (it == g_logs.end()) return;
  if (level <= AV_LOG_WARNING)
    it->second->push_back(std::string("problem: ") + line);
  else if (std::strstr(line, " poc:") != nullptr)
    it->second->push_back(line);
}

}  // namespace

struct H264Decoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  bool strict = false;
  std::vector<std::string> log;
  ~Impl() {
    // Unregister before freeing: a message logged during teardown would otherwise be filed in a
    // list about to be destroyed.
    if (strict) {
      std::lock_guard lock(g_logs_mu);
      g_logs.erase(ctx);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
  }
};

H264Decoder::H264Decoder(bool strict) : impl_(std::make_unique<Impl>()) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) throw std::runtime_error("no H.264 decoder");
  impl_->ctx = avcodec_alloc_context3(codec);
  // With frame threads, pictures would come out several units late and worker contexts would log
  // under addresses missing from the map.
  impl_->ctx->thread_count = 1;
  if (strict) {
    static std::once_flag once;
    std::call_once(once, [] {
      av_log_set_level(AV_LOG_DEBUG);
      av_log_set_callback(on_av_log);
    });
    impl_->strict = true;
    impl_->ctx->debug |= FF_DEBUG_PICT_INFO;
    std::lock_guard lock(g_logs_mu);
    g_logs[impl_->ctx] = &impl_->log;
  }
  // If this throws, the already built impl_ is still destroyed, which removes the log entry.
  if (avcodec_open2(impl_->ctx, codec, nullptr) < 0) throw std::runtime_error("avcodec_open2 failed");
  impl_->pkt = av_packet_alloc();
  impl_->frame = av_frame_alloc();
}

H264Decoder::~H264Decoder() = default;

std::optional<DecodedPicture> H264Decoder::decode(const std::vector<uint8_t>& au, std::string* error) {
  // libavcodec may read past the end of its input, so zeroed padding follows the data and is left
  // out of the packet size.
  std::vector<uint8_t> padded(au.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::copy(au.begin(), au.end(), padded.begin());
  impl_->pkt->data = padded.data();
  impl_->pkt->size = static_cast<int>(au.size());
  {
    std::lock_guard lock(g_logs_mu);
    impl_->log.clear();
  }
  int rc = avcodec_send_packet(impl_->ctx, impl_->pkt);
  if (rc < 0) {
    if (error) *error = "send_packet " + std::to_string(rc);
    return std::nullopt;
  }
  rc = avcodec_receive_frame(impl_->ctx, impl_->frame);
  if (rc < 0) {
    if (error) *error = "receive_frame " + std::to_string(rc);
    return std::nullopt;
  }
  AVFrame* f = impl_->frame;
  DecodedPicture p;
  if (impl_->strict) {
    std::lock_guard lock(g_logs_mu);
    for (const std::string& line : impl_->log) {
      if (line.rfind("problem: ", 0) == 0) {
        if (error) *error = line;
        av_frame_unref(f);
        return std::nullopt;
      }
      const char* at = std::strstr(line.c_str(), "frame:");
      // Each slice logs such a line; the first one wins. From "frame:3 poc:6/7" it takes 3 and 6,
      // the top field.
      if (at != nullptr && p.frame_num < 0) std::sscanf(at, "frame:%d poc:%d", &p.frame_num, &p.poc);
    }
  }
  p.width = f->width;
  p.height = f->height;
  p.full_range = f->color_range == AVCOL_RANGE_JPEG || f->format == AV_PIX_FMT_YUVJ420P;
  p.bt709 = f->color_primaries == AVCOL_PRI_BT709 && f->color_trc == AVCOL_TRC_BT709 &&
            f->colorspace == AVCOL_SPC_BT709;
  auto copy_plane = [&](int i, int w, int h, std::vector<uint8_t>& out) {
    out.resize(static_cast<size_t>(w) * h);
    for (int row = 0; row < h; ++row)
      std::copy_n(f->data[i] + static_cast<ptrdiff_t>(row) * f->linesize[i], w, out.begin() + row * w);
  };
  copy_plane(0, p.width, p.height, p.y);
  copy_plane(1, (p.width + 1) / 2, (p.height + 1) / 2, p.u);
  copy_plane(2, (p.width + 1) / 2, (p.height + 1) / 2, p.v);
  av_frame_unref(f);
  return p;
}

Rgb DecodedPicture::rgb_at(int x, int yy) const {
  double Y = y[static_cast<size_t>(yy) * width + x];
  // Chroma is halved both ways, rounding up as decode() does: at width 5, cw is 3, and pixel (3,
  // 5) uses column 1, row 2. With Y 100, Cb 0 and Cr 100, red reaches 257.48 and is clamped to
  // 255, while green is 53.
  int cw = (width + 1) / 2;
  double Cb = u[static_cast<size_t>(yy / 2) * cw + x / 2] - 128.0;
  double Cr = v[static_cast<size_t>(yy / 2) * cw + x / 2] - 128.0;
  auto clamp = [](double c) { return static_cast<int>(std::lround(std::clamp(c, 0.0, 255.0))); };
  return {clamp(Y + 1.5748 * Cr), clamp(Y - 0.1873 * Cb - 0.4681 * Cr), clamp(Y + 1.8556 * Cb)};
}

}  // namespace tc_test
