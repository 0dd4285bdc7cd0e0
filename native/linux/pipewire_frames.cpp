/*
 * Receives a screen's pictures from a PipeWire stream, converts them to I420 on PipeWire's own
 * thread and holds the newest until another thread takes it. connect() builds the connection and
 * returns before a format is agreed; wait_format() blocks for that, and set_capture_size() must
 * then give a size, since pictures arriving earlier are dropped. From there each picture goes from
 * on_process() through convert() into `latest`, which take() swaps out. The mutex `mu` guards what
 * the two threads share. A failure reported by any callback is recorded by lose(), is final, and
 * reaches the caller through wait_format(), take() and loss().
 */
#include "pipewire_frames.h"

#include <linux/dma-buf.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "clock.h"
#include "common/handle.h"

namespace trellicast::native {
namespace {

using ThreadLoop = Handle<pw_thread_loop, pw_thread_loop_destroy>;
using ContextPtr = Handle<pw_context, pw_context_destroy>;
using CorePtr = Handle<pw_core, pw_core_disconnect>;
using StreamPtr = Handle<pw_stream, pw_stream_destroy>;
using RegistryPtr = Handle<pw_proxy, pw_proxy_destroy>;

// Several captures may connect at once from different threads; call_once lets one of them run
// pw_init while the others wait for it.
void init_pipewire_once() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

const char* format_name(uint32_t f) {
  switch (f) {
    case SPA_VIDEO_FORMAT_BGRx: return "BGRx";
    case SPA_VIDEO_FORMAT_BGRA: return "BGRA";
    case SPA_VIDEO_FORMAT_RGBx: return "RGBx";
    case SPA_VIDEO_FORMAT_RGBA: return "RGBA";
    default: return "other";
  }
}

const char* data_name(uint32_t t) {
  switch (t) {
    case SPA_DATA_MemFd: return "MemFd";
    case SPA_DATA_MemPtr: return "MemPtr";
    case SPA_DATA_DmaBuf: return "DMA-BUF";
    default: return "other";
  }
}

// SPA's pod macros are C: compound literals and statement expressions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"

// One format offer: the four 32-bit RGB layouts at any size; with `linear`, as a DMA-BUF
// of linear layout (the only kind the CPU can read without a GPU).
const spa_pod* format_offer(spa_pod_builder* b, bool linear) {
  spa_rectangle def{1920, 1080}, min{1, 1}, max{16384, 16384};
  // A default rate of 0/1 means a variable rate: the producer sends pictures when it has them
  // instead of at a fixed pace.
  spa_fraction rate_def{0, 1}, rate_min{0, 1}, rate_max{1000, 1};
  spa_pod_frame f;
  spa_pod_builder_push_object(b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  // In an SPA enum choice the first value is the default and the alternatives follow, so BGRx is
  // listed twice and the count is 5 for four layouts.
  spa_pod_builder_add(b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                      SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
                      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &min, &max),
                      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_def, &rate_min, &rate_max),
                      0);
  if (linear) {
    // Mandatory means a producer that knows no modifiers cannot match this offer. The property
    // also shows on_param_changed() later which of the two offers was agreed on.
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY);
    spa_pod_builder_long(b, 0);  // DRM_FORMAT_MOD_LINEAR
  }
  return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &f));
}

const spa_pod* buffers_param(spa_pod_builder* b, bool dmabuf) {
  // The data types form a bit mask, one bit per SPA_DATA_* value. The two kinds of offer never
  // mix: linear DMA-BUF alone, or either kind of plain memory.
  int types = dmabuf ? (1 << SPA_DATA_DmaBuf) : (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr);
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(types)));
}

const spa_pod* meta_param(spa_pod_builder* b, uint32_t type, int size) {
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                                                SPA_PARAM_META_type, SPA_POD_Id(type),
                                                                SPA_PARAM_META_size, SPA_POD_Int(size)));
}

const spa_pod* damage_param(spa_pod_builder* b) {
  constexpr int kRegion = sizeof(spa_meta_region);
  // Asks for room for 16 damage regions but accepts as little as one, so a producer with a smaller
  // list still agrees.
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
      SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(kRegion * 16, kRegion, kRegion * 16)));
}

#pragma GCC diagnostic pop

// Brackets CPU reads of a DMA-BUF, as the kernel asks.
struct DmaBufRead {
  // A negative descriptor turns both sync calls into no-ops, so convert() can use one scope for
  // DMA-BUFs and plain memory alike.
  int fd;
  explicit DmaBufRead(int f) : fd(f) { sync(DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ); }
  ~DmaBufRead() { sync(DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ); }
  DmaBufRead(const DmaBufRead&) = delete;
  DmaBufRead& operator=(const DmaBufRead&) = delete;
  void sync(uint64_t flags) const {
    if (fd < 0) return;
    dma_buf_sync s{flags};
    ioctl(fd, DMA_BUF_IOCTL_SYNC, &s);
  }
};

}  // namespace

// PipeWire's callbacks get a raw pointer to this object, so it must stay at one address from the
// first listener until the destructor has removed them. That is why it lives on the heap and only
// its owning pointer moves.
struct PipeWireFrames::Impl {
  NativeLog log;
  uint32_t node = 0;
  ThreadLoop loop;
  ContextPtr context;
  CorePtr core;
  StreamPtr stream;
  RegistryPtr registry;
  // PipeWire links the hooks into its own listener lists. Each must be removed before its memory
  // goes away.
  spa_hook core_listener{};
  spa_hook stream_listener{};
  spa_hook registry_listener{};

  // PipeWire thread only.
  spa_video_info_raw format{};
  bool logged_first = false;
  // Set once a buffer has listed a damaged region. Until then an empty list may just mean that the
  // producer does not report damage.
  bool damage_seen = false;
  bool warned_unmapped = false;
  I420Frame back;  // the picture being converted
  I420Frame full;  // the monitor at its own size, when the capture is scaled

  // Shared with the pacing thread.
  mutable std::mutex mu;
  std::condition_variable format_cv;
  bool have_format = false;
  Size format_size;
  // A width of 0 or less makes convert() drop the picture.
  Size capture;
  // Passed to capture_size() when the stream changes size; 0 or less means the capture follows the
  // stream's size unbounded.
  int32_t bound = 0;
  Size handed;  // the size of the picture take() handed out last
  // One of three frames in rotation: `back` is written, `latest` waits, and the caller's frame is
  // read. They change places by swapping, so no pixels are copied under the lock.
  I420Frame latest;
  uint64_t latest_taken_ns = 0;
  bool fresh = false;
  // Unlike `fresh`, this stays set after take(): it says a picture was published at some time.
  bool have_picture = false;
  bool lost = false;
  ScreenSource::Loss loss;

  // The first loss wins, since one failure often sets off others and the first names the cause.
  // Must be called without `mu` held. The notify ends a wait_format() still waiting for a format.
  void lose(long code, std::string why) {
    std::lock_guard lock(mu);
    if (lost) return;
    lost = true;
    loss = {code, std::move(why)};
    format_cv.notify_all();
  }

  static void on_core_error(void* data, uint32_t id, int, int res, const char* message) {
    // Errors on other objects of the connection are ignored here; the stream reports its own
    // through on_state().
    if (id != PW_ID_CORE) return;
    static_cast<Impl*>(data)->lose(res, std::string("PipeWire connection failed: ") + (message ? message : ""));
  }

  static void on_global_remove(void* data, uint32_t id) {
    // The registry announces the removal of every global object on the connection, so the id is
    // compared with the captured node.
    auto* self = static_cast<Impl*>(data);
    if (id == self->node) self->lose(0, "the screen's PipeWire node was removed");
  }

  // Unconnected counts as a loss only when the stream leaves another state for it, not when it is
  // merely where the stream starts.
  static void on_state(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
    auto* self = static_cast<Impl*>(data);
    if (state == PW_STREAM_STATE_ERROR)
      self->lose(0, std::string("PipeWire stream error: ") + (error ? error : ""));
    else if (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED)
      self->lose(0, "the PipeWire stream was disconnected");
  }

  // Runs when a format is agreed and again when it changes. A null param means the format was
  // cleared; the last one is then kept. Each accepted format must be answered with the buffer and
  // metadata parameters below, so that buffers can be set up for it.
  static void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Impl*>(data);
    if (id != SPA_PARAM_Format || param == nullptr) return;
    uint32_t media_type = 0, media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
        media_subtype != SPA_MEDIA_SUBTYPE_raw)
      return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    Size size{static_cast<int32_t>(info.size.width), static_cast<int32_t>(info.size.height)};
    bool resized = false;
    {
      std::lock_guard lock(self->mu);
      // A new size on the same stream (the monitor's mode changed): the pictures follow it
      // at once, bounded as a start at that size would be; the stream carries on.
      resized = self->have_format && !(size == self->format_size);
      // Before set_capture_size() there is no capture size to adjust; the caller still chooses it
      // from the format.
      if (resized && self->capture.width > 0) {
        self->capture = self->bound > 0 ? capture_size(size.width, size.height, self->bound) : size;
      }
      self->have_format = true;
      self->format_size = size;
      self->format_cv.notify_all();
    }
    if (resized) self->log.line("PipeWire: the stream's picture size changed to %dx%d", size.width, size.height);
    self->format = info;
    // Only the linear offer carries a modifier, so finding one in the agreed format means the
    // buffers will be DMA-BUFs.
    bool dmabuf = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_modifier) != nullptr;
    uint8_t buf[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
    const spa_pod* params[] = {
        buffers_param(&b, dmabuf),
        meta_param(&b, SPA_META_Header, sizeof(spa_meta_header)),
        meta_param(&b, SPA_META_VideoCrop, sizeof(spa_meta_region)),
        damage_param(&b),
    };
    pw_stream_update_params(self->stream.get(), params, 4);
  }

  static void on_process(void* data) {
    auto* self = static_cast<Impl*>(data);
    pw_stream* s = self->stream.get();
    // Only the newest picture matters; older ones go straight back.
    pw_buffer* newest = nullptr;
    // With three buffers queued, the first two are returned unread and the third is converted.
    // Returning them quickly keeps the producer from running out of buffers.
    while (pw_buffer* b = pw_stream_dequeue_buffer(s)) {
      if (newest != nullptr) pw_stream_queue_buffer(s, newest);
      newest = b;
    }
    if (newest == nullptr) return;
    self->convert(newest->buffer);
    // The buffer goes back only after convert() is done reading it, as the producer may then
    // overwrite it. convert()'s early returns also end up here, so no rejected buffer is kept.
    pw_stream_queue_buffer(s, newest);
  }

  void convert(spa_buffer* buf) {
    // Read before the conversion, so the time spent converting and scaling does not shift the
    // picture's stamp.
    uint64_t taken = host_clock_ns();
    if (buf->n_datas < 1) return;
    spa_data& d = buf->datas[0];
    if (d.chunk == nullptr || d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return;
    auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
    if (header != nullptr && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) return;
    if (d.data == nullptr) {
      if (!warned_unmapped) log.line("PipeWire: a %s buffer that cannot be mapped; skipped", data_name(d.type));
      warned_unmapped = true;
      return;
    }
    Size cap;
    bool had_picture = false;
    {
      // Copies the shared values and lets go of the lock, so take() is not held up while the
      // pixels are converted.
      std::lock_guard lock(mu);
      cap = capture;
      had_picture = have_picture;
    }
    if (cap.width <= 0) return;

    // Damage: a producer that reports it and reports nothing changed sent the same picture.
    if (spa_meta* damage = spa_buffer_find_meta(buf, SPA_META_VideoDamage)) {
      int regions = 0;
      spa_meta_region* r;
      spa_meta_for_each(r, damage) {
        // The producer ends a partly filled list with an invalid region, so counting stops there.
        if (!spa_meta_region_is_valid(r)) break;
        ++regions;
      }
      if (regions > 0) damage_seen = true;
      else if (damage_seen && had_picture) return;
    }

    int32_t x = 0, y = 0;
    int32_t w = static_cast<int32_t>(format.size.width), h = static_cast<int32_t>(format.size.height);
    auto* crop = static_cast<spa_meta_region*>(spa_buffer_find_meta_data(buf, SPA_META_VideoCrop, sizeof(spa_meta_region)));
    if (crop != nullptr && spa_meta_region_is_valid(crop)) {
      // The origin is clamped while `w` and `h` still hold the full size, then the size is cut to
      // what remains. In a 1920 wide picture, a crop at x = 100 that is 1900 wide becomes 1820
      // wide.
      x = std::clamp(crop->region.position.x, 0, w - 1);
      y = std::clamp(crop->region.position.y, 0, h - 1);
      w = std::min(static_cast<int32_t>(crop->region.size.width), w - x);
      h = std::min(static_cast<int32_t>(crop->region.size.height), h - y);
    }
    // Without a stride the rows are taken as tightly packed over the full format width, not the
    // cropped one: 1920 pixels give 7680 bytes.
    int32_t stride = d.chunk->stride > 0 ? d.chunk->stride : static_cast<int32_t>(format.size.width) * 4;
    // The chunk offset counts modulo the buffer size; the max() avoids a division by zero when
    // that size is 0.
    size_t offset = d.chunk->offset % std::max<uint32_t>(d.maxsize, 1);
    size_t first = offset + static_cast<size_t>(y) * static_cast<size_t>(stride) + static_cast<size_t>(x) * 4;
    // One past the last byte read. The last row counts its pixels only, as a producer may leave
    // out the padding after it: 1920x1080 with a stride of 7936 needs 1079 * 7936 + 7680 = 8570624
    // bytes.
    size_t end = first + static_cast<size_t>(h - 1) * static_cast<size_t>(stride) + static_cast<size_t>(w) * 4;
    if (w <= 0 || h <= 0 || end > d.maxsize) return;  // a buffer that does not hold its picture
    const uint8_t* src = static_cast<const uint8_t*>(d.data) + first;

    if (!logged_first) {
      logged_first = true;
      log.line("PipeWire: first picture %s %ux%u, stride %d, %s", format_name(format.format), format.size.width,
               format.size.height, stride, data_name(d.type));
    }
    // The fourth byte is never read by the converters, so the formats with alpha share the path of
    // those without.
    bool rgb = format.format == SPA_VIDEO_FORMAT_RGBx || format.format == SPA_VIDEO_FORMAT_RGBA;
    auto to_i420 = rgb ? rgbx_to_i420_bt709 : bgrx_to_i420_bt709;
    {
      DmaBufRead sync(d.type == SPA_DATA_DmaBuf ? static_cast<int>(d.fd) : -1);
      // `back` may have come back from a swap with another size, so it is sized for each picture;
      // resize() does nothing when the size already fits.
      back.resize(cap.width, cap.height);
      if (w == cap.width && h == cap.height) {
        to_i420(src, stride, back);
      } else {
        // The converters do not scale. A 3840x2160 picture for a 1920x1080 capture is first
        // converted whole into `full`, then scaled into `back`.
        full.resize(w, h);
        to_i420(src, stride, full);
        scale_i420(full, back);
      }
    }
    std::lock_guard lock(mu);
    // A picture that was not taken in time returns to `back` and is overwritten by the next one,
    // so the reader gets the newest.
    std::swap(back, latest);
    latest_taken_ns = taken;
    fresh = true;
    have_picture = true;
  }

  // Also cleans up after a connect() that failed halfway, so each handle may still be null.
  ~Impl() {
    if (loop) {
      // Tearing the stream down can still run its callbacks on PipeWire's threads: detach
      // from them first, while they are held off.
      pw_thread_loop_lock(loop.get());
      if (stream) {
        // Removed before the disconnect, which would otherwise call on_state() and be recorded as
        // a loss.
        spa_hook_remove(&stream_listener);
        pw_stream_disconnect(stream.get());
      }
      if (registry) spa_hook_remove(&registry_listener);
      if (core) spa_hook_remove(&core_listener);
      pw_thread_loop_unlock(loop.get());
      // Stopping joins the loop's thread, so it must come after the unlock: a thread waiting for
      // the lock would never end.
      pw_thread_loop_stop(loop.get());
    }
    // Released from the inside out: the stream and registry use the core, the core its context,
    // and the context the loop.
    stream.reset();
    registry.reset();
    core.reset();
    context.reset();
    loop.reset();
  }
};

PipeWireFrames::PipeWireFrames(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
PipeWireFrames::~PipeWireFrames() = default;

// Returns null with `error` set on failure. Success means only that the stream was asked to
// connect; the format, or a refusal, arrives later through the callbacks.
std::unique_ptr<PipeWireFrames> PipeWireFrames::connect(UniqueFd fd, uint32_t node, const NativeLog& log,
                                                        std::string* error) {
  init_pipewire_once();
  auto m = std::make_unique<Impl>();
  m->log = log;
  m->node = node;
  m->loop.reset(pw_thread_loop_new("tc-pipewire", nullptr));
  if (!m->loop) {
    *error = "cannot create a PipeWire loop";
    return nullptr;
  }
  m->context.reset(pw_context_new(pw_thread_loop_get_loop(m->loop.get()), nullptr, 0));
  if (!m->context || pw_thread_loop_start(m->loop.get()) < 0) {
    *error = "cannot start a PipeWire context";
    return nullptr;
  }
  // PipeWire keeps a pointer to an event table instead of copying it, so the tables are static and
  // outlive every listener. Callbacks not set stay null and are skipped.
  static const pw_core_events core_events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = Impl::on_core_error;
    return e;
  }();
  static const pw_registry_events registry_events = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global_remove = Impl::on_global_remove;
    return e;
  }();
  static const pw_stream_events stream_events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = Impl::on_state;
    e.param_changed = Impl::on_param_changed;
    e.process = Impl::on_process;
    return e;
  }();

  // Holds the loop's thread off until the setup is complete, so no callback sees a half-built
  // Impl; on_param_changed(), for one, uses `stream`.
  pw_thread_loop_lock(m->loop.get());
  bool ok = false;
  // Runs once; the loop exists so that each failure can break out to the one unlock below.
  do {
    // PipeWire takes over the descriptor, even when connecting fails, so it is released here and
    // must not be closed again.
    m->core.reset(pw_context_connect_fd(m->context.get(), fd.release(), nullptr, 0));
    if (!m->core) {
      *error = "cannot connect to PipeWire over the portal's connection";
      break;
    }
    pw_core_add_listener(m->core.get(), &m->core_listener, &core_events, m.get());
    m->registry.reset(reinterpret_cast<pw_proxy*>(pw_core_get_registry(m->core.get(), PW_VERSION_REGISTRY, 0)));
    // A missing registry is tolerated: the capture works without it but gets no notice when the
    // node is removed.
    if (m->registry)
      pw_registry_add_listener(reinterpret_cast<pw_registry*>(m->registry.get()), &m->registry_listener,
                               &registry_events, m.get());
    m->stream.reset(pw_stream_new(m->core.get(), "trellicast-screen",
                                  pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                    PW_KEY_MEDIA_ROLE, "Screen", nullptr)));
    if (!m->stream) {
      *error = "cannot create a PipeWire stream";
      break;
    }
    pw_stream_add_listener(m->stream.get(), &m->stream_listener, &stream_events, m.get());
    uint8_t buf[2048];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
    // Offers are listed in order of preference: plain memory first, then linear DMA-BUF.
    const spa_pod* offers[] = {format_offer(&b, false), format_offer(&b, true)};
    // MAP_BUFFERS has PipeWire map the memory that convert() reads through `data`. Without the
    // RT_PROCESS flag, on_process() runs on the loop's thread like the other callbacks, which is
    // why `format` and `back` need no lock.
    int rc = pw_stream_connect(m->stream.get(), PW_DIRECTION_INPUT, node,
                               static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                               offers, 2);
    if (rc < 0) {
      *error = std::string("cannot connect the PipeWire stream: ") + std::strerror(-rc);
      break;
    }
    ok = true;
  } while (false);
  // Must come before the failure return, which destroys the Impl and so stops the loop.
  pw_thread_loop_unlock(m->loop.get());
  if (!ok) return nullptr;
  return std::unique_ptr<PipeWireFrames>(new PipeWireFrames(std::move(m)));
}

Size PipeWireFrames::wait_format(std::chrono::milliseconds timeout, std::string* error) {
  Impl& m = *impl_;
  std::unique_lock lock(m.mu);
  // The predicate is checked before waiting, so a format or loss that came before this call
  // returns at once.
  m.format_cv.wait_for(lock, timeout, [&] { return m.have_format || m.lost; });
  // A loss outranks a format that was agreed earlier, as that stream will bring no more pictures.
  if (m.lost) {
    *error = m.loss.description;
    return {};
  }
  if (!m.have_format) {
    *error = "PipeWire agreed on no picture format in time";
    return {};
  }
  return m.format_size;
}

// Starts the flow of pictures: convert() uses the size from the next buffer on. `bound` is kept
// for later size changes of the stream.
void PipeWireFrames::set_capture_size(Size capture, int32_t bound) {
  std::lock_guard lock(impl_->mu);
  impl_->capture = capture;
  impl_->bound = bound;
}

Size PipeWireFrames::format_size() const {
  std::lock_guard lock(impl_->mu);
  return impl_->format_size;
}

// Never waits for a picture. `out` and `taken_ns` are written only when a new one is handed over;
// a loss is reported even if a picture is still waiting.
ScreenSource::Grab PipeWireFrames::take(I420Frame& out, uint64_t* taken_ns) {
  Impl& m = *impl_;
  std::lock_guard lock(m.mu);
  if (m.lost) return ScreenSource::Grab::kLost;
  if (!m.fresh) return ScreenSource::Grab::kSame;
  // The caller's old frame becomes `latest` and later `back`, so its memory is reused. Its former
  // content must not be relied on after this.
  std::swap(out, m.latest);
  *taken_ns = m.latest_taken_ns;
  m.fresh = false;
  const Size size{out.width(), out.height()};
  // The first picture is never reported as resized. If 1920x1080 was handed out last and this one
  // is 1280x720, the result is kResized, and `out` holds the new picture all the same.
  const bool resized = m.handed.width > 0 && !(size == m.handed);
  m.handed = size;
  return resized ? ScreenSource::Grab::kResized : ScreenSource::Grab::kFrame;
}

// Meaningful once take() has returned kLost or wait_format() has failed through a loss; lose()
// does not change it after that.
ScreenSource::Loss PipeWireFrames::loss() const {
  std::lock_guard lock(impl_->mu);
  return impl_->loss;
}

}  // namespace trellicast::native
