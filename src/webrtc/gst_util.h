#pragma once
// Owning handles for GLib and GStreamer objects, and the one-time library
// initialisation.

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API 1  // the webrtc headers ask for it
#endif
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <string>

namespace trellicast::gst {

// Initialises GStreamer once per process; safe from any thread.
void ensure_init();

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) gst_object_unref(p);
  }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

// Takes a new reference (for objects handed out with transfer none).
template <typename T>
ObjectPtr<T> ref(T* p) {
  return ObjectPtr<T>(p != nullptr ? static_cast<T*>(gst_object_ref(p)) : nullptr);
}

struct CapsUnref {
  void operator()(GstCaps* c) const {
    if (c != nullptr) gst_caps_unref(c);
  }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;

struct PromiseUnref {
  void operator()(GstPromise* p) const {
    if (p != nullptr) gst_promise_unref(p);
  }
};
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;

struct SdpMessageFree {
  void operator()(GstSDPMessage* m) const {
    if (m != nullptr) gst_sdp_message_free(m);
  }
};
using SdpMessagePtr = std::unique_ptr<GstSDPMessage, SdpMessageFree>;

struct SessionDescriptionFree {
  void operator()(GstWebRTCSessionDescription* d) const {
    if (d != nullptr) gst_webrtc_session_description_free(d);
  }
};
using SessionDescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, SessionDescriptionFree>;

struct ErrorFree {
  void operator()(GError* e) const {
    if (e != nullptr) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct IteratorFree {
  void operator()(GstIterator* it) const {
    if (it != nullptr) gst_iterator_free(it);
  }
};
using IteratorPtr = std::unique_ptr<GstIterator, IteratorFree>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using CharPtr = std::unique_ptr<gchar, GFree>;

struct MainContextUnref {
  void operator()(GMainContext* c) const {
    if (c != nullptr) g_main_context_unref(c);
  }
};
using MainContextPtr = std::unique_ptr<GMainContext, MainContextUnref>;

struct MainLoopUnref {
  void operator()(GMainLoop* l) const {
    if (l != nullptr) g_main_loop_unref(l);
  }
};
using MainLoopPtr = std::unique_ptr<GMainLoop, MainLoopUnref>;

struct SourceDestroy {
  void operator()(GSource* s) const {
    if (s != nullptr) {
      g_source_destroy(s);
      g_source_unref(s);
    }
  }
};
using SourcePtr = std::unique_ptr<GSource, SourceDestroy>;

// A g_malloc'ed string as std::string; frees it.
inline std::string take_string(gchar* s) {
  CharPtr owned(s);
  return s != nullptr ? std::string(s) : std::string();
}

// Hands a C++ object to a C callback as user data, with the matching destroy
// notify: the callback side owns a heap copy until GLib drops it.
template <typename T>
gpointer to_user_data(T value) {
  return std::make_unique<T>(std::move(value)).release();
}
template <typename T>
void destroy_user_data(gpointer p) {
  std::unique_ptr<T> owned(static_cast<T*>(p));
}

}  // namespace trellicast::gst
