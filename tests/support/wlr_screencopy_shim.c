/* Preloaded into xdg-desktop-portal-wlr 0.7 in the headless test session only.
 *
 * Without a GPU that portal never settles on shared-memory buffers: it waits for a
 * DMA-BUF format from wlr_screencopy and answers Start with a failure. This wraps the
 * listener it installs on each screencopy frame and repeats every shared-memory
 * `buffer` event as a `linux_dmabuf` event. It cannot allocate such a buffer (no render
 * node), so it falls back to the shared-memory one and capture works. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

struct wl_proxy;
const char *wl_proxy_get_class(struct wl_proxy *proxy);

/* Events of zwlr_screencopy_frame_v1 (version 3), in protocol order. */
struct frame_listener {
  void (*buffer)(void *data, struct wl_proxy *frame, uint32_t format, uint32_t width, uint32_t height,
                 uint32_t stride);
  void (*flags)(void *data, struct wl_proxy *frame, uint32_t flags);
  void (*ready)(void *data, struct wl_proxy *frame, uint32_t sec_hi, uint32_t sec_lo, uint32_t nsec);
  void (*failed)(void *data, struct wl_proxy *frame);
  void (*damage)(void *data, struct wl_proxy *frame, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
  void (*linux_dmabuf)(void *data, struct wl_proxy *frame, uint32_t format, uint32_t width, uint32_t height);
  void (*buffer_done)(void *data, struct wl_proxy *frame);
};

typedef int (*add_listener_fn)(struct wl_proxy *, void (**)(void), void *);

/* The portal is single-threaded and installs one static listener on every frame. */
static const struct frame_listener *original;
static struct frame_listener wrapped;

/* wl_shm formats equal DRM fourccs except the two oldest ones. */
static uint32_t shm_to_drm(uint32_t format) {
  if (format == 0) return 0x34325241; /* AR24 */
  if (format == 1) return 0x34325258; /* XR24 */
  return format;
}

static void on_buffer(void *data, struct wl_proxy *frame, uint32_t format, uint32_t width, uint32_t height,
                      uint32_t stride) {
  original->buffer(data, frame, format, width, height, stride);
  if (original->linux_dmabuf != NULL) original->linux_dmabuf(data, frame, shm_to_drm(format), width, height);
}

int wl_proxy_add_listener(struct wl_proxy *proxy, void (**implementation)(void), void *data) {
  static add_listener_fn next;
  if (next == NULL) next = (add_listener_fn)dlsym(RTLD_NEXT, "wl_proxy_add_listener");
  const char *cls = wl_proxy_get_class(proxy);
  if (cls != NULL && strcmp(cls, "zwlr_screencopy_frame_v1") == 0) {
    const struct frame_listener *l = (const struct frame_listener *)(void *)implementation;
    if (l != &wrapped) {
      original = l;
      wrapped = *l;
      wrapped.buffer = on_buffer;
    }
    return next(proxy, (void (**)(void))(void *)&wrapped, data);
  }
  return next(proxy, implementation, data);
}
