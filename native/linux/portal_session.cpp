/*
 * Runs one portal request on a private GLib loop thread and turns its asynchronous answers into a
 * blocking open(). The thread creates the session, starts it, and collects the node, size, token
 * and PipeWire descriptor; settle() then wakes the waiting caller. After that the results no
 * longer change, and only the ended flag and its reason are updated, from signals on the loop
 * thread. Destroying the PortalSession stops the loop and joins the thread, which closes the
 * session and releases the GLib objects it used.
 */
#include "portal_session.h"

#include <gio/gio.h>
#include <libportal/portal.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/handle.h"

namespace trellicast::native {
namespace {

// How long a start may wait: for the user to answer the dialog, or, with a restore token
// (no dialog), for a portal that may hang.
constexpr auto kAskTimeout = std::chrono::minutes(3);
constexpr auto kRestoreTimeout = std::chrono::seconds(30);

using Context = Handle<GMainContext, g_main_context_unref>;
using Loop = Handle<GMainLoop, g_main_loop_unref>;
using Cancellable = Handle<GCancellable, g_object_unref>;
using Error = Handle<GError, g_error_free>;
using Chars = Handle<char, g_free>;

template <typename T>
using GObjectPtr = Handle<T, g_object_unref>;

}  // namespace

struct PortalSession::Impl {
  NativeLog log;
  std::string token_in;
  // A context of its own, so the portal's callbacks do not depend on anyone running GLib's default
  // one.
  Context ctx{g_main_context_new()};
  Loop loop{g_main_loop_new(ctx.get(), FALSE)};
  Cancellable cancel{g_cancellable_new()};

  // Loop thread only.
  GObjectPtr<GDBusConnection> bus;
  GObjectPtr<XdpPortal> portal;
  GObjectPtr<XdpSession> session;
  gulong bus_closed_handler = 0;
  guint portal_watch = 0;
  bool portal_seen = false;

  // Set by the loop thread before `settled`, read afterwards.
  std::mutex mu;
  std::condition_variable cv;
  bool settled = false;
  bool ok = false;
  Outcome outcome;
  uint32_t node = 0;
  Size size;
  std::string token_out;
  UniqueFd pipewire_fd;

  // Atomic because ended() reads it without the mutex while the loop thread may be setting it.
  std::atomic<bool> ended{false};
  std::string end_reason;  // guarded by mu

  // Declared last, so it is destroyed, and joined, before the members its function uses. run()
  // takes no stop token, so quit() has to come before any join.
  std::jthread thread;

  // Every result field must be written before this call: taking the mutex here is what makes those
  // plain fields visible to the thread waiting in open().
  void settle(bool success) {
    std::lock_guard lock(mu);
    settled = true;
    ok = success;
    cv.notify_all();
  }

  // Sorts the error for the caller, then settles. Invalid arguments count as a bad token only if a
  // token was sent; with an empty one they are an ordinary error, so open_session() does not
  // retry. The error stays owned by the caller and may be null.
  void fail(GError* e, const char* step) {
    outcome.error = std::string(step) + ": " + (e != nullptr ? e->message : "unknown error");
    if (e != nullptr && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      outcome.denied = true;
      log.line("portal: the ScreenCast request was answered 1 (denied or cancelled): %s", e->message);
    } else if (e != nullptr && g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS) && !token_in.empty()) {
      outcome.bad_token = true;
      log.line("portal: the restore token was refused: %s", e->message);
    } else {
      log.line("portal: %s", outcome.error.c_str());
    }
    settle(false);
  }

  void end(const char* why) {
    {
      std::lock_guard lock(mu);
      // The first reason stands: a bus closing after the session was closed does not overwrite it.
      if (ended) return;
      end_reason = why;
    }
    // Set after the reason is stored, so whoever sees ended() true finds why() filled in.
    ended = true;
  }

  static void on_created(GObject* source, GAsyncResult* res, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GError* raw = nullptr;
    XdpSession* s = xdp_portal_create_screencast_session_finish(XDP_PORTAL(source), res, &raw);
    Error e(raw);
    if (s == nullptr) return self->fail(e.get(), "create screencast session");
    self->session.reset(s);
    // Connected before the start request, so that a close arriving while the dialog is open is
    // noticed too.
    g_signal_connect(s, "closed", G_CALLBACK(on_closed), self);
    xdp_session_start(s, nullptr, self->cancel.get(), on_started, self);
  }

  static void on_started(GObject* source, GAsyncResult* res, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GError* raw = nullptr;
    gboolean started = xdp_session_start_finish(XDP_SESSION(source), res, &raw);
    Error e(raw);
    if (!started) return self->fail(e.get(), "start screencast session");
    XdpSession* s = self->session.get();
    GVariant* streams = xdp_session_get_streams(s);  // owned by the session
    bool have_node = false;
    if (streams != nullptr) {
      GVariantIter iter;
      g_variant_iter_init(&iter, streams);
      guint32 node_id = 0;
      GVariant* props = nullptr;
      // Only the first stream is used. The "@a{sv}" part hands out a new reference to the
      // properties, hence the unref below.
      if (g_variant_iter_next(&iter, "(u@a{sv})", &node_id, &props)) {
        have_node = true;
        self->node = node_id;
        gint32 w = 0, h = 0;
        // Without a "size" property the size stays 0x0; that is not a failure.
        if (g_variant_lookup(props, "size", "(ii)", &w, &h)) self->size = {w, h};
        g_variant_unref(props);
      }
    }
    if (!have_node) {
      self->outcome.error = "the portal started a session without a stream";
      self->log.line("portal: %s", self->outcome.error.c_str());
      return self->settle(false);
    }
    Chars token(xdp_session_get_restore_token(s));
    if (token) self->token_out = token.get();
    int fd = xdp_session_open_pipewire_remote(s);
    if (fd < 0) {
      self->outcome.error = "the portal gave no PipeWire connection";
      self->log.line("portal: %s", self->outcome.error.c_str());
      return self->settle(false);
    }
    self->pipewire_fd.reset(fd);
    // Success is declared only once the descriptor is stored, since the caller takes it right
    // after waking.
    self->settle(true);
  }

  static void on_closed(XdpSession*, gpointer data) {
    static_cast<Impl*>(data)->end("the portal session was closed (by the compositor or the user)");
  }

  static void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    static_cast<Impl*>(data)->end("the session bus connection closed");
  }

  static void on_portal_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    // Makes a later disappearance count as the end of the session.
    static_cast<Impl*>(data)->portal_seen = true;
  }

  static void on_portal_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A portal that is started on demand has no owner yet when the watch begins.
    if (self->portal_seen) self->end("the desktop portal left the session bus");
  }

  void run() {
    pthread_setname_np(pthread_self(), "tc-portal");
    // Asynchronous calls made on this thread deliver their callbacks to the thread-default
    // context, so this must come before the bus and portal calls.
    g_main_context_push_thread_default(ctx.get());
    GError* raw = nullptr;
    bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    Error e(raw);
    if (!bus) {
      // The loop is never entered here; the cleanup below still runs, and its checks skip whatever
      // was not created.
      fail(e.get(), "connect to the session bus");
    } else {
      // GLib's default would exit the whole process when the bus goes away.
      g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
      bus_closed_handler = g_signal_connect(bus.get(), "closed", G_CALLBACK(on_bus_closed), this);
      portal_watch = g_bus_watch_name_on_connection(bus.get(), "org.freedesktop.portal.Desktop",
                                                    G_BUS_NAME_WATCHER_FLAGS_NONE, on_portal_appeared,
                                                    on_portal_vanished, this, nullptr);
      portal.reset(xdp_portal_new());
      xdp_portal_create_screencast_session(
          portal.get(), XDP_OUTPUT_MONITOR, XDP_SCREENCAST_FLAG_NONE, XDP_CURSOR_MODE_EMBEDDED,
          XDP_PERSIST_MODE_PERSISTENT, token_in.empty() ? nullptr : token_in.c_str(), cancel.get(), on_created,
          this);
      // Keeps running after success or failure alike, until quit() stops it.
      g_main_loop_run(loop.get());
    }
    if (session) {
      // Disconnected before closing, so that our own close is not reported as the session ending.
      g_signal_handlers_disconnect_by_data(session.get(), this);
      if (xdp_session_get_session_state(session.get()) == XDP_SESSION_ACTIVE) xdp_session_close(session.get());
    }
    if (portal_watch != 0) g_bus_unwatch_name(portal_watch);
    if (bus && bus_closed_handler != 0) g_signal_handler_disconnect(bus.get(), bus_closed_handler);
    // Lets the close request and the unwatch finish before the context goes.
    while (g_main_context_iteration(ctx.get(), FALSE)) {
    }
    session.reset();
    portal.reset();
    // Sends messages still queued, such as the close request, before our reference to the bus is
    // dropped.
    if (bus) g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
    bus.reset();
    g_main_context_pop_thread_default(ctx.get());
  }

  // Called from the owner's thread. Cancelling makes a pending portal request finish, for instance
  // with the dialog still open; the quit itself is posted to the loop's context and runs once.
  void quit() {
    g_cancellable_cancel(cancel.get());
    g_main_context_invoke(
        ctx.get(),
        [](gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_REMOVE;
        },
        loop.get());
  }
};

PortalSession::PortalSession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The loop thread holds only a raw pointer to the Impl, so it has to be joined before the last
// reference goes.
PortalSession::~PortalSession() {
  impl_->quit();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::unique_ptr<PortalSession> PortalSession::open(const std::string& restore_token, const NativeLog& log,
                                                   Outcome* outcome) {
  auto impl = std::make_shared<Impl>();
  impl->log = log;
  impl->token_in = restore_token;
  Impl* raw = impl.get();
  impl->thread = std::jthread([raw] { raw->run(); });
  // Wrapped before the wait, so that each early return below runs the destructor, which stops the
  // loop and joins the thread.
  std::unique_ptr<PortalSession> session(new PortalSession(impl));
  bool settled = false;
  {
    std::unique_lock lock(raw->mu);
    // The predicate covers an answer that came before the wait began. An empty token allows 180
    // seconds for the dialog, any other 30.
    settled = raw->cv.wait_for(lock, restore_token.empty() ? std::chrono::duration_cast<std::chrono::seconds>(kAskTimeout) : kRestoreTimeout,
                               [raw] { return raw->settled; });
  }
  if (!settled) {
    // Written here directly, not copied from the Impl, whose outcome the loop thread may still be
    // changing.
    outcome->error = "no answer from the portal in time";
    log.line("portal: %s", outcome->error.c_str());
    return nullptr;
  }
  if (!raw->ok) {
    *outcome = raw->outcome;
    return nullptr;
  }
  return session;
}

uint32_t PortalSession::node_id() const {
  // No lock is needed here or in the next two getters: open() returns a session only after these
  // values were settled.
  return impl_->node;
}
Size PortalSession::size() const {
  return impl_->size;
}
const std::string& PortalSession::restore_token() const {
  return impl_->token_out;
}
UniqueFd PortalSession::take_pipewire_fd() {
  // Ownership moves to the caller, so this is meant to be called once per session.
  return std::move(impl_->pipewire_fd);
}
bool PortalSession::ended() const {
  return impl_->ended;
}
std::string PortalSession::why() const {
  std::lock_guard lock(impl_->mu);
  return impl_->end_reason;
}

}  // namespace trellicast::native
