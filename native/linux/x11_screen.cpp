#include "x11_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "clock.h"
#include "common/handle.h"

namespace trellicast::native {
namespace {

// Xlib reports protocol and connection errors through process-wide handlers whose defaults
// exit the process. Ours record errors of our own displays and pass every other display on
// to whatever handler was installed before.
struct DisplayErrors {
  std::atomic<int> last_error{0};
  std::atomic<bool> dead{false};
};

std::mutex g_displays_mu;
std::vector<std::pair<Display*, DisplayErrors*>> g_displays;
XErrorHandler g_prev_error_handler = nullptr;
XIOErrorHandler g_prev_io_handler = nullptr;

DisplayErrors* find_display(Display* d) {
  for (auto& [dpy, errors] : g_displays)
    if (dpy == d) return errors;
  return nullptr;
}

int on_x_error(Display* d, XErrorEvent* e) {
  XErrorHandler prev = nullptr;
  {
    std::lock_guard lock(g_displays_mu);
    if (DisplayErrors* errors = find_display(d)) {
      errors->last_error = e->error_code;
      return 0;
    }
    prev = g_prev_error_handler;
  }
  return prev != nullptr ? prev(d, e) : 0;
}

int on_x_io_error(Display* d) {
  XIOErrorHandler prev = nullptr;
  {
    std::lock_guard lock(g_displays_mu);
    if (find_display(d) != nullptr) return 0;  // our exit handler marks it dead
    prev = g_prev_io_handler;
  }
  return prev != nullptr ? prev(d) : 0;
}

void on_x_io_exit(Display*, void* user) {
  // Returning keeps the process alive; Xlib fails every later call on this display.
  static_cast<DisplayErrors*>(user)->dead = true;
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_prev_error_handler = XSetErrorHandler(on_x_error);
    g_prev_io_handler = XSetIOErrorHandler(on_x_io_error);
  });
}

using ScreenResources = Handle<XRRScreenResources, XRRFreeScreenResources>;
using OutputInfo = Handle<XRROutputInfo, XRRFreeOutputInfo>;
using CrtcInfo = Handle<XRRCrtcInfo, XRRFreeCrtcInfo>;
using CursorImage = Handle<XFixesCursorImage, XFree>;

Monitor whole_screen(Display* d) {
  int s = DefaultScreen(d);
  return {0, 0, DisplayWidth(d, s), DisplayHeight(d, s)};
}

Monitor first_monitor(Display* d, Window root) {
  int ev = 0, err = 0;
  if (!XRRQueryExtension(d, &ev, &err)) return whole_screen(d);
  ScreenResources res(XRRGetScreenResourcesCurrent(d, root));
  if (!res) return whole_screen(d);
  std::vector<RROutput> order;
  RROutput primary = XRRGetOutputPrimary(d, root);
  if (primary != None) order.push_back(primary);
  for (int i = 0; i < res->noutput; ++i)
    if (res->outputs[i] != primary) order.push_back(res->outputs[i]);
  for (RROutput out : order) {
    OutputInfo info(XRRGetOutputInfo(d, res.get(), out));
    if (!info || info->connection != RR_Connected || info->crtc == None) continue;
    CrtcInfo crtc(XRRGetCrtcInfo(d, res.get(), info->crtc));
    if (!crtc || crtc->width == 0 || crtc->height == 0) continue;
    return {crtc->x, crtc->y, static_cast<int32_t>(crtc->width), static_cast<int32_t>(crtc->height)};
  }
  return whole_screen(d);
}

}  // namespace

struct X11Screen::Impl {
  Display* dpy = nullptr;
  DisplayErrors errors;
  std::string name;
  Window root = 0;
  Monitor mon;
  Size capture;

  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool shm_attached = false;

  bool fixes = false;
  int fixes_event_base = 0;
  bool cursor_dirty = true;
  std::vector<uint32_t> cursor;  // premultiplied ARGB
  int cursor_w = 0, cursor_h = 0, cursor_xhot = 0, cursor_yhot = 0;

  I420Frame full;  // the monitor at its own size, when the capture is scaled
  Loss loss;

  ~Impl() {
    if (dpy != nullptr && shm_attached && !errors.dead) XShmDetach(dpy, &shm);
    if (image != nullptr) {
      image->data = nullptr;  // shared memory, not Xlib's to free
      XDestroyImage(image);
    }
    if (shm.shmaddr != nullptr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
    if (dpy != nullptr) {
      // After an I/O error Xlib's per-display locks can be left held by the thread that hit
      // it, and XCloseDisplay would wait forever. A dead display is only disconnected: its
      // socket closed, its memory kept (once per lost X server).
      if (errors.dead) {
        ::close(ConnectionNumber(dpy));
        static std::vector<Display*> lost_displays;
        std::lock_guard lock(g_displays_mu);
        lost_displays.push_back(dpy);
      } else {
        XCloseDisplay(dpy);
      }
      std::lock_guard lock(g_displays_mu);
      std::erase_if(g_displays, [&](auto& e) { return e.second == &errors; });
    }
  }

  Grab fail(long code, std::string description) {
    loss = {code, std::move(description)};
    return Grab::kLost;
  }

  void refresh_cursor() {
    cursor_dirty = false;
    CursorImage img(XFixesGetCursorImage(dpy));
    if (!img) {
      cursor_w = cursor_h = 0;
      return;
    }
    cursor_w = img->width;
    cursor_h = img->height;
    cursor_xhot = img->xhot;
    cursor_yhot = img->yhot;
    cursor.resize(static_cast<size_t>(cursor_w) * static_cast<size_t>(cursor_h));
    for (size_t i = 0; i < cursor.size(); ++i) cursor[i] = static_cast<uint32_t>(img->pixels[i]);
  }

  void composite_cursor() {
    Window root_ret, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(dpy, root, &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) return;
    int left = rx - cursor_xhot - mon.x, top = ry - cursor_yhot - mon.y;
    int x0 = std::max(0, -left), y0 = std::max(0, -top);
    int x1 = std::min(cursor_w, mon.width - left), y1 = std::min(cursor_h, mon.height - top);
    for (int cy = y0; cy < y1; ++cy) {
      auto* dst =
          reinterpret_cast<uint8_t*>(image->data + static_cast<ptrdiff_t>(top + cy) * image->bytes_per_line) +
          static_cast<ptrdiff_t>(left) * 4;
      const uint32_t* src = cursor.data() + static_cast<ptrdiff_t>(cy) * cursor_w;
      for (int cx = x0; cx < x1; ++cx) {
        uint32_t c = src[cx];
        uint32_t a = c >> 24;
        if (a == 0) continue;
        uint8_t* p = dst + 4 * cx;
        uint32_t keep = 255 - a;
        p[0] = static_cast<uint8_t>((c & 0xff) + (p[0] * keep + 127) / 255);
        p[1] = static_cast<uint8_t>(((c >> 8) & 0xff) + (p[1] * keep + 127) / 255);
        p[2] = static_cast<uint8_t>(((c >> 16) & 0xff) + (p[2] * keep + 127) / 255);
      }
    }
  }
};

X11Screen::X11Screen(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Screen::~X11Screen() = default;

std::unique_ptr<ScreenSource> X11Screen::open(std::string* error) {
  install_handlers();
  auto impl = std::make_unique<Impl>();
  impl->name = XDisplayName(nullptr);
  impl->dpy = XOpenDisplay(nullptr);
  if (impl->dpy == nullptr) {
    *error = "cannot open X display \"" + impl->name + "\"";
    return nullptr;
  }
  {
    std::lock_guard lock(g_displays_mu);
    g_displays.emplace_back(impl->dpy, &impl->errors);
  }
  XSetIOErrorExitHandler(impl->dpy, on_x_io_exit, &impl->errors);
  impl->root = DefaultRootWindow(impl->dpy);
  impl->mon = first_monitor(impl->dpy, impl->root);
  if (impl->mon.width <= 0 || impl->mon.height <= 0) {
    *error = "no monitor on X display \"" + impl->name + "\"";
    return nullptr;
  }
  return std::unique_ptr<ScreenSource>(new X11Screen(std::move(impl)));
}

const Monitor& X11Screen::monitor() const {
  return impl_->mon;
}
const ScreenSource::Loss& X11Screen::lost() const {
  return impl_->loss;
}

bool X11Screen::attach(Size capture, std::string* error) {
  Impl& m = *impl_;
  Display* d = m.dpy;
  m.capture = capture;
  if (!XShmQueryExtension(d)) {
    *error = "X display \"" + m.name + "\" has no MIT-SHM";
    return false;
  }
  int screen = DefaultScreen(d);
  Visual* visual = DefaultVisual(d, screen);
  m.image = XShmCreateImage(d, visual, static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap, nullptr,
                            &m.shm, static_cast<unsigned>(m.mon.width), static_cast<unsigned>(m.mon.height));
  if (m.image == nullptr) {
    *error = "XShmCreateImage failed";
    return false;
  }
  // The converter reads B, G, R, X bytes: 32 bits per pixel, little-endian 8-8-8 masks.
  if (m.image->bits_per_pixel != 32 || m.image->byte_order != LSBFirst || m.image->red_mask != 0xff0000 ||
      m.image->green_mask != 0xff00 || m.image->blue_mask != 0xff) {
    *error = "unsupported X pixel format (depth " + std::to_string(m.image->depth) + ", " +
             std::to_string(m.image->bits_per_pixel) + " bits per pixel)";
    return false;
  }
  size_t bytes = static_cast<size_t>(m.image->bytes_per_line) * static_cast<size_t>(m.image->height);
  m.shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (m.shm.shmid < 0) {
    *error = std::string("shmget failed: ") + std::strerror(errno);
    return false;
  }
  m.shm.shmaddr = static_cast<char*>(shmat(m.shm.shmid, nullptr, 0));
  if (m.shm.shmaddr == reinterpret_cast<char*>(-1)) {
    *error = std::string("shmat failed: ") + std::strerror(errno);
    shmctl(m.shm.shmid, IPC_RMID, nullptr);
    return false;
  }
  m.image->data = m.shm.shmaddr;
  m.shm.readOnly = False;
  m.errors.last_error = 0;
  bool attached = XShmAttach(d, &m.shm) && (XSync(d, False), m.errors.last_error == 0) && !m.errors.dead;
  // Removed now, freed once both sides have detached.
  shmctl(m.shm.shmid, IPC_RMID, nullptr);
  if (!attached) {
    *error = "XShmAttach failed on X display \"" + m.name + "\"";
    return false;
  }
  m.shm_attached = true;

  int fixes_error = 0;
  m.fixes = XFixesQueryExtension(d, &m.fixes_event_base, &fixes_error);
  if (m.fixes) XFixesSelectCursorInput(d, m.root, XFixesDisplayCursorNotifyMask);
  if (capture.width != m.mon.width || capture.height != m.mon.height)
    m.full.resize(m.mon.width, m.mon.height);
  return true;
}

ScreenSource::Grab X11Screen::grab(I420Frame& out, uint64_t* taken_ns) {
  Impl& m = *impl_;
  if (m.errors.dead) return m.fail(0, "connection to X display \"" + m.name + "\" lost");
  if (m.fixes) {
    while (XPending(m.dpy) > 0) {
      XEvent ev;
      XNextEvent(m.dpy, &ev);
      if (ev.type == m.fixes_event_base + XFixesCursorNotify) m.cursor_dirty = true;
    }
    if (m.cursor_dirty && !m.errors.dead) m.refresh_cursor();
  }
  m.errors.last_error = 0;
  if (!XShmGetImage(m.dpy, m.root, m.image, m.mon.x, m.mon.y, AllPlanes)) {
    if (m.errors.dead) return m.fail(0, "connection to X display \"" + m.name + "\" lost");
    // Typically the monitor changed size under us; a new stream measures it again.
    return m.fail(m.errors.last_error, "screen grab failed on X display \"" + m.name + "\" (X error " +
                                           std::to_string(m.errors.last_error.load()) + ")");
  }
  *taken_ns = host_clock_ns();
  if (m.fixes && m.cursor_w > 0) m.composite_cursor();

  const auto* pixels = reinterpret_cast<const uint8_t*>(m.image->data);
  out.resize(m.capture.width, m.capture.height);
  if (m.full.empty()) {
    bgrx_to_i420_bt709(pixels, m.image->bytes_per_line, out);
  } else {
    bgrx_to_i420_bt709(pixels, m.image->bytes_per_line, m.full);
    scale_i420(m.full, out);
  }
  return Grab::kFrame;
}

bool can_open_display() {
  install_handlers();
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  XCloseDisplay(d);
  return true;
}

}  // namespace trellicast::native
