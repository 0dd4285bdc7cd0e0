#include "pulse_audio.h"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <vector>

#include "clock.h"

namespace trellicast::native {
namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kFragmentMs = 10;

}  // namespace

struct AudioSource::Impl {
  tc_audio_cb cb = nullptr;
  void* user = nullptr;
  OnStop on_stop;

  pa_threaded_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;
  pa_stream* stream = nullptr;
  bool loop_running = false;

  // Touched on the audio thread only (or under the loop lock while setting up).
  bool established = false;
  bool stop_reported = false;
  uint32_t channels = 2;
  std::vector<float> stereo;

  // Filled by the introspection callbacks during setup.
  bool info_done = false;
  std::string monitor;
  pa_sample_spec monitor_spec{};
  pa_channel_map monitor_map{};

  // The sink recorded now (the default at setup, then each new default once its stream
  // is ready; audio thread only once established), and a stream on the new default's
  // monitor that takes over once it is ready.
  std::string sink;
  pa_stream* pending = nullptr;
  std::string pending_sink;

  static void release_stream(pa_stream*& s) {
    if (s == nullptr) return;
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_disconnect(s);
    pa_stream_unref(s);
    s = nullptr;
  }

  ~Impl() {
    if (loop != nullptr && loop_running) pa_threaded_mainloop_stop(loop);  // joins the audio thread
    release_stream(pending);
    release_stream(stream);
    if (ctx != nullptr) {
      pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
      pa_context_set_state_callback(ctx, nullptr, nullptr);
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    if (loop != nullptr) pa_threaded_mainloop_free(loop);
  }

  std::string ctx_error() const { return pa_strerror(pa_context_errno(ctx)); }

  void report_stop() {
    if (!established || stop_reported) return;
    stop_reported = true;
    long code = pa_context_errno(ctx);
    if (code == PA_OK) code = PA_ERR_CONNECTIONTERMINATED;
    if (on_stop) on_stop(Stop{code, pa_strerror(static_cast<int>(code))});
  }

  static void on_context_state(pa_context* c, void* self) {
    auto* m = static_cast<Impl*>(self);
    pa_context_state_t st = pa_context_get_state(c);
    if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) m->report_stop();
    pa_threaded_mainloop_signal(m->loop, 0);
  }

  static void on_stream_state(pa_stream* s, void* self) {
    auto* m = static_cast<Impl*>(self);
    pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) m->report_stop();
    pa_threaded_mainloop_signal(m->loop, 0);
  }

  static void on_server_info(pa_context*, const pa_server_info* info, void* self) {
    auto* m = static_cast<Impl*>(self);
    if (info != nullptr && info->default_sink_name != nullptr) m->sink = info->default_sink_name;
    m->info_done = true;
    pa_threaded_mainloop_signal(m->loop, 0);
  }

  static void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* m = static_cast<Impl*>(self);
    if (eol == 0 && info != nullptr && m->monitor.empty()) {
      if (info->monitor_source_name != nullptr) m->monitor = info->monitor_source_name;
      m->monitor_spec = info->sample_spec;
      m->monitor_map = info->channel_map;
    }
    if (eol != 0) {
      m->info_done = true;
      pa_threaded_mainloop_signal(m->loop, 0);
    }
  }

  // A recording stream on `monitor_name`, in the monitor's own channel layout (converted
  // to stereo by us, not remixed by the server); connected, not yet ready. Null on failure.
  pa_stream* open_monitor(const char* monitor_name, const pa_sample_spec& mspec, const pa_channel_map& mmap) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, mspec.channels};
    pa_channel_map map = mmap;
    if (!pa_channel_map_valid(&map) || map.channels != spec.channels)
      pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    pa_stream* s = pa_stream_new(ctx, "Trellicast system audio", &spec, &map);
    if (s == nullptr) return nullptr;
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentMs * 1000, &spec));
    // Never moved by the server (it would rescue us onto a microphone when a sink goes);
    // a new default output is followed by opening a new stream instead.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(s, monitor_name, &attr, flags) < 0) {
      pa_stream_unref(s);
      return nullptr;
    }
    return s;
  }

  static void on_subscribe(pa_context* c, pa_subscription_event_type_t t, uint32_t, void* self) {
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
    if (pa_operation* op = pa_context_get_server_info(c, on_server_changed, self)) pa_operation_unref(op);
  }

  static void on_server_changed(pa_context* c, const pa_server_info* info, void* self) {
    auto* m = static_cast<Impl*>(self);
    if (m->stop_reported || info == nullptr || info->default_sink_name == nullptr) return;
    const std::string name = info->default_sink_name;
    if (name == (m->pending != nullptr ? m->pending_sink : m->sink)) return;
    if (pa_operation* op = pa_context_get_sink_info_by_name(c, name.c_str(), on_new_sink, self))
      pa_operation_unref(op);
  }

  static void on_new_sink(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* m = static_cast<Impl*>(self);
    if (eol != 0 || info == nullptr || info->monitor_source_name == nullptr || m->stop_reported) return;
    release_stream(m->pending);
    if (info->name == m->sink) return;  // back to the sink being recorded: nothing to take over
    m->pending = m->open_monitor(info->monitor_source_name, info->sample_spec, info->channel_map);
    if (m->pending == nullptr) return;  // keeps the current stream
    m->pending_sink = info->name;
    pa_stream_set_state_callback(m->pending, on_pending_state, m);
  }

  static void on_pending_state(pa_stream* s, void* self) {
    auto* m = static_cast<Impl*>(self);
    pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
      release_stream(m->pending);  // the current stream carries on
    } else if (st == PA_STREAM_READY) {
      release_stream(m->stream);
      m->stream = m->pending;
      m->pending = nullptr;
      m->sink = m->pending_sink;
      m->channels = pa_stream_get_sample_spec(m->stream)->channels;
      pa_stream_set_state_callback(m->stream, on_stream_state, m);
      pa_stream_set_read_callback(m->stream, on_read, m);
    }
  }

  // Delivers every complete fragment the server has for us, in order.
  static void on_read(pa_stream* s, size_t, void* self) {
    auto* m = static_cast<Impl*>(self);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      if (data != nullptr) m->deliver(static_cast<const float*>(data), bytes, s);  // null: a hole, skipped
      pa_stream_drop(s);
    }
  }

  // Interleaved stereo from the monitor's channels: mono is duplicated, channels past the
  // second are dropped, empty buffers deliver nothing.
  void deliver(const float* samples, size_t bytes, pa_stream* s) {
    if (cb == nullptr || bytes < sizeof(float) || channels == 0) return;
    size_t total = bytes / sizeof(float);
    size_t frames = channels == 1 ? total : total / channels;
    if (frames == 0) return;
    uint64_t now = host_clock_ns();
    // The oldest sample still queued was recorded one stream latency ago.
    pa_usec_t latency = 0;
    int negative = 0;
    uint64_t ts = now - frames * 1000000000ull / kRate;
    if (pa_stream_get_latency(s, &latency, &negative) == 0 && negative == 0 && latency * 1000 < now)
      ts = now - latency * 1000;
    const float* out = samples;
    if (channels != 2) {
      if (stereo.size() < 2 * frames) stereo.resize(2 * frames);
      if (channels == 1) {
        for (size_t i = 0; i < frames; ++i) stereo[2 * i] = stereo[2 * i + 1] = samples[i];
      } else {
        for (size_t i = 0; i < frames; ++i) {
          stereo[2 * i] = samples[channels * i];
          stereo[2 * i + 1] = samples[channels * i + 1];
        }
      }
      out = stereo.data();
    }
    cb(out, frames, ts, user);
  }

  // Waits (loop lock held) until `done` holds or the context/stream failed.
  template <typename Pred>
  bool wait_for(Pred done) {
    while (!done()) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx))) return false;
      if (stream != nullptr && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return false;
      pa_threaded_mainloop_wait(loop);
    }
    return true;
  }

  bool wait_op(pa_operation* op) {
    if (op == nullptr) return false;
    bool ok = wait_for([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    pa_operation_unref(op);
    return ok;
  }
};

AudioSource::AudioSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioSource::~AudioSource() = default;

std::unique_ptr<AudioSource> AudioSource::open(tc_audio_cb cb, void* user, OnStop on_stop, std::string* error,
                                               Stage* stage) {
  auto m = std::make_unique<Impl>();
  m->cb = cb;
  m->user = user;
  m->on_stop = std::move(on_stop);
  *stage = Stage::kConnect;
  m->loop = pa_threaded_mainloop_new();
  if (m->loop == nullptr) {
    *error = "pa_threaded_mainloop_new failed";
    return nullptr;
  }
  pa_threaded_mainloop_set_name(m->loop, "tc-audio");
  m->ctx = pa_context_new(pa_threaded_mainloop_get_api(m->loop), "Trellicast");
  if (m->ctx == nullptr) {
    *error = "pa_context_new failed";
    return nullptr;
  }
  pa_context_set_state_callback(m->ctx, Impl::on_context_state, m.get());
  // No autospawn: a missing sound server is an error to report, not one to start.
  if (pa_context_connect(m->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    *error = m->ctx_error();
    return nullptr;
  }
  if (pa_threaded_mainloop_start(m->loop) < 0) {
    *error = "pa_threaded_mainloop_start failed";
    return nullptr;
  }
  m->loop_running = true;

  pa_threaded_mainloop_lock(m->loop);
  // Unlocks on every return below, before the Impl (and its loop) goes away.
  struct Unlock {
    pa_threaded_mainloop* loop;
    ~Unlock() { pa_threaded_mainloop_unlock(loop); }
  } unlock{m->loop};

  if (!m->wait_for([&] { return pa_context_get_state(m->ctx) == PA_CONTEXT_READY; })) {
    *error = m->ctx_error();
    return nullptr;
  }
  m->info_done = false;
  if (!m->wait_op(pa_context_get_server_info(m->ctx, Impl::on_server_info, m.get())) ||
      m->sink.empty()) {
    *error = "the sound server has no default sink";
    return nullptr;
  }
  m->info_done = false;
  if (!m->wait_op(
          pa_context_get_sink_info_by_name(m->ctx, m->sink.c_str(), Impl::on_sink_info, m.get())) ||
      m->monitor.empty()) {
    *error = "no monitor source for sink \"" + m->sink + "\"";
    return nullptr;
  }

  *stage = Stage::kOutput;
  m->stream = m->open_monitor(m->monitor.c_str(), m->monitor_spec, m->monitor_map);
  if (m->stream == nullptr) {
    *error = m->ctx_error();
    return nullptr;
  }
  m->channels = pa_stream_get_sample_spec(m->stream)->channels;
  pa_stream_set_state_callback(m->stream, Impl::on_stream_state, m.get());
  pa_stream_set_read_callback(m->stream, Impl::on_read, m.get());
  if (!m->wait_for([&] { return pa_stream_get_state(m->stream) == PA_STREAM_READY; })) {
    *error = m->ctx_error();
    return nullptr;
  }
  m->established = true;
  // Follows the default output when the user switches it (headphones plugged in, another
  // device chosen): server events tell when the default sink changes.
  pa_context_set_subscribe_callback(m->ctx, Impl::on_subscribe, m.get());
  if (pa_operation* op = pa_context_subscribe(m->ctx, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
    pa_operation_unref(op);
  return std::unique_ptr<AudioSource>(new AudioSource(std::move(m)));
}

}  // namespace trellicast::native
