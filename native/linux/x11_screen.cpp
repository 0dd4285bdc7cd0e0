#include "x11_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "clock.h"
#include "common/handle.h"
#include "dirty_rows.h"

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

// Where the cursor is drawn into the kept image, in monitor coordinates.
struct CursorSpot {
  bool shown = false;
  int32_t left = 0, top = 0;
  int32_t width = 0, height = 0;
  bool operator==(const CursorSpot&) const = default;
};

// Tags of the pictures this process's sources write: never reused, so a picture written by
// an earlier source is never taken for one of ours.
std::atomic<uint64_t> g_next_tag{1};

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

  // RandR tells of mode and layout changes; the monitor is measured again after one.
  bool randr = false;
  int randr_event_base = 0;
  bool layout_changed = false;

  bool fixes = false;
  int fixes_event_base = 0;
  bool cursor_dirty = true;
  std::vector<uint32_t> cursor;  // premultiplied ARGB
  int cursor_w = 0, cursor_h = 0, cursor_xhot = 0, cursor_yhot = 0;
  CursorSpot drawn;  // the cursor as composited into the image

  // Without DAMAGE (or when whole rows do not land in place) every grab is whole.
  Damage damage = 0;
  int damage_event_base = 0;
  bool rows_in_place = false;
  DirtyRows dirty;            // changed since the last grab
  bool have_picture = false;  // the image holds the whole monitor

  // The pictures handed out lately (the pacing loop alternates between two) and the rows
  // changed since each was written: a picture seen again is brought up to date in place.
  struct Written {
    uint64_t tag = 0;
    DirtyRows stale;
  };
  std::array<Written, 2> written;
  int last_written = 0;

  bool scaled = false;
  I420Frame full;  // the monitor at its own size, when the capture is scaled
  Loss loss;

  void free_image() {
    if (dpy != nullptr && shm_attached && !errors.dead) XShmDetach(dpy, &shm);
    shm_attached = false;
    if (image != nullptr) {
      image->data = nullptr;  // shared memory, not Xlib's to free
      XDestroyImage(image);
      image = nullptr;
    }
    if (shm.shmaddr != nullptr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
    shm = {};
  }

  ~Impl() {
    if (dpy != nullptr && damage != 0 && !errors.dead) XDamageDestroy(dpy, damage);
    free_image();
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

  // The shared-memory image of the whole monitor.
  bool make_image(std::string* error) {
    int screen = DefaultScreen(dpy);
    Visual* visual = DefaultVisual(dpy, screen);
    image = XShmCreateImage(dpy, visual, static_cast<unsigned>(DefaultDepth(dpy, screen)), ZPixmap, nullptr,
                              &shm, static_cast<unsigned>(mon.width), static_cast<unsigned>(mon.height));
    if (image == nullptr) {
      *error = "XShmCreateImage failed";
      return false;
    }
    // The converter reads B, G, R, X bytes: 32 bits per pixel, little-endian 8-8-8 masks.
    if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst || image->red_mask != 0xff0000 ||
        image->green_mask != 0xff00 || image->blue_mask != 0xff) {
      *error = "unsupported X pixel format (depth " + std::to_string(image->depth) + ", " +
               std::to_string(image->bits_per_pixel) + " bits per pixel)";
      return false;
    }
    size_t bytes = static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(image->height);
    shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm.shmid < 0) {
      *error = std::string("shmget failed: ") + std::strerror(errno);
      return false;
    }
    shm.shmaddr = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    if (shm.shmaddr == reinterpret_cast<char*>(-1)) {
      *error = std::string("shmat failed: ") + std::strerror(errno);
      shmctl(shm.shmid, IPC_RMID, nullptr);
      return false;
    }
    image->data = shm.shmaddr;
    shm.readOnly = False;
    errors.last_error = 0;
    bool attached = XShmAttach(dpy, &shm) && (XSync(dpy, False), errors.last_error == 0) && !errors.dead;
    // Removed now, freed once both sides have detached.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (!attached) {
      *error = "XShmAttach failed on X display \"" + name + "\"";
      return false;
    }
    shm_attached = true;
    return true;
  }

  // After the image or the capture size changed.
  void fit() {
    rows_in_place = image->bytes_per_line == mon.width * 4;
    scaled = capture.width != mon.width || capture.height != mon.height;
    if (scaled) full.resize(mon.width, mon.height);
  }

  // Measures the monitor again after a layout change: a new size or place (or, when the
  // monitor went away, the new primary one) gets a new image and the capture size bounded
  // as a start would bound it. True when it changed; false with `error` empty when not.
  bool relayout(const ScreenSource& src, std::string* error) {
    layout_changed = false;
    Monitor now = first_monitor(dpy, root);
    if (errors.dead || now.width <= 0 || now.height <= 0) return false;
    if (now.x == mon.x && now.y == mon.y && now.width == mon.width && now.height == mon.height) return false;
    free_image();
    mon = now;
    capture = src.bounded(mon.width, mon.height);
    if (!make_image(error)) return false;
    fit();
    have_picture = false;
    dirty.clear();
    drawn = {};
    for (Written& w : written) w = {};
    return true;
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

  CursorSpot cursor_spot(bool have_pointer, int rx, int ry) const {
    CursorSpot c;
    if (!fixes || !have_pointer || cursor_w <= 0) return c;
    c.left = rx - cursor_xhot - mon.x;
    c.top = ry - cursor_yhot - mon.y;
    c.width = cursor_w;
    c.height = cursor_h;
    c.shown = c.left < mon.width && c.left + c.width > 0 && c.top < mon.height && c.top + c.height > 0;
    return c.shown ? c : CursorSpot{};
  }

  void note_damage(const XRectangle& area) {
    int32_t x = area.x - mon.x, y = area.y - mon.y;
    if (x >= mon.width || x + area.width <= 0) return;
    dirty.add(y, y + area.height, mon.height);
  }

  // Rows [begin, end) of the monitor into the same rows of the image: the server writes
  // whole rows back to back, which is the image's own layout.
  bool grab_rows(int32_t begin, int32_t end) {
    char* whole = image->data;
    int rows = image->height;
    image->data = whole + static_cast<ptrdiff_t>(begin) * image->bytes_per_line;
    image->height = end - begin;
    bool ok = XShmGetImage(dpy, root, image, mon.x, mon.y + begin, AllPlanes);
    image->data = whole;
    image->height = rows;
    return ok;
  }

  void composite_cursor(const CursorSpot& at) {
    int left = at.left, top = at.top;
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

  // Brings `out` up to date with the image, which changed in `dirty` (everywhere with
  // `whole`). A picture this source wrote before gets only the rows changed since; any
  // other is converted whole.
  void update(I420Frame& out, bool whole) {
    const auto* pixels = reinterpret_cast<const uint8_t*>(image->data);
    const int32_t stride = image->bytes_per_line;
    if (scaled) {
      if (whole) {
        bgrx_to_i420_bt709(pixels, stride, full);
      } else {
        for (const RowRange& r : dirty) bgrx_rows_to_i420_bt709(pixels, stride, full, r.begin, r.end);
      }
      out.resize(capture.width, capture.height);
      scale_i420(full, out);
      return;
    }
    out.resize(capture.width, capture.height);
    for (Written& w : written) {
      if (whole)
        w.tag = 0;
      else
        w.stale.add(dirty, mon.height);
    }
    int at = -1;
    for (int i = 0; i < static_cast<int>(written.size()); ++i)
      if (written[i].tag != 0 && written[i].tag == out.content_tag()) at = i;
    if (at < 0) {
      bgrx_to_i420_bt709(pixels, stride, out);
      at = 1 - last_written;  // the older one is forgotten
    } else {
      for (const RowRange& r : written[at].stale) bgrx_rows_to_i420_bt709(pixels, stride, out, r.begin, r.end);
    }
    written[at].tag = g_next_tag.fetch_add(1, std::memory_order_relaxed);
    written[at].stale.clear();
    out.set_content_tag(written[at].tag);
    last_written = at;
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
  if (!m.make_image(error)) return false;

  int fixes_error = 0;
  m.fixes = XFixesQueryExtension(d, &m.fixes_event_base, &fixes_error);
  if (m.fixes) XFixesSelectCursorInput(d, m.root, XFixesDisplayCursorNotifyMask);
  int damage_error = 0;
  if (XDamageQueryExtension(d, &m.damage_event_base, &damage_error)) {
    // Raw rectangles: one event per drawing, nothing to acknowledge; the root's damage
    // covers every window on it.
    m.errors.last_error = 0;
    m.damage = XDamageCreate(d, m.root, XDamageReportRawRectangles);
    XSync(d, False);
    if (m.errors.last_error != 0 || m.errors.dead) m.damage = 0;
  }
  int randr_error = 0;
  m.randr = XRRQueryExtension(d, &m.randr_event_base, &randr_error);
  if (m.randr) XRRSelectInput(d, m.root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  m.fit();
  return true;
}

ScreenSource::Grab X11Screen::grab(I420Frame& out, uint64_t* taken_ns) {
  Impl& m = *impl_;
  auto gone = [&] { return m.fail(0, "connection to X display \"" + m.name + "\" lost"); };
  if (m.errors.dead) return gone();
  // Asked first, also without a cursor to draw: its reply comes after every event the
  // server sent before it, so each change made before this grab is known now.
  Window root_ret, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  const bool have_pointer = XQueryPointer(m.dpy, m.root, &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
  if (m.errors.dead) return gone();
  while (XPending(m.dpy) > 0) {
    XEvent ev;
    XNextEvent(m.dpy, &ev);
    if (m.fixes && ev.type == m.fixes_event_base + XFixesCursorNotify) {
      m.cursor_dirty = true;
    } else if (m.damage != 0 && ev.type == m.damage_event_base + XDamageNotify) {
      m.note_damage(reinterpret_cast<const XDamageNotifyEvent*>(&ev)->area);
    } else if (m.randr && (ev.type == m.randr_event_base + RRScreenChangeNotify ||
                           ev.type == m.randr_event_base + RRNotify)) {
      XRRUpdateConfiguration(&ev);  // Xlib's idea of the screen's size
      m.layout_changed = true;
    }
  }
  // A mode or layout change: the monitor is measured again before this grab, so a screen
  // that grew is seen whole, not only its old corner.
  bool resized = false;
  if (m.layout_changed) {
    std::string error;
    resized = m.relayout(*this, &error);
    if (!resized && !error.empty()) return m.fail(0, error);
  }
  bool new_shape = false;
  if (m.fixes && m.cursor_dirty && !m.errors.dead) {
    m.refresh_cursor();
    new_shape = true;
  }
  const CursorSpot cursor = m.cursor_spot(have_pointer, rx, ry);

  const bool whole = !m.have_picture || m.damage == 0 || !m.rows_in_place;
  bool redraw_cursor = whole;
  if (!whole) {
    const bool cursor_changed = new_shape || !(cursor == m.drawn);
    if (m.dirty.empty() && !cursor_changed) return Grab::kSame;
    // The cursor's rows are grabbed clean again and the cursor drawn anew when it changed
    // or a grab is about to cover part of it.
    if (cursor_changed || (m.drawn.shown && m.dirty.overlaps(m.drawn.top, m.drawn.top + m.drawn.height))) {
      if (m.drawn.shown) m.dirty.add(m.drawn.top, m.drawn.top + m.drawn.height, m.mon.height);
      if (cursor.shown) m.dirty.add(cursor.top, cursor.top + cursor.height, m.mon.height);
      redraw_cursor = true;
    }
    if (m.dirty.empty()) return Grab::kSame;  // a cursor that moved where nothing shows
  }

  m.errors.last_error = 0;
  bool ok = true;
  if (whole) {
    ok = XShmGetImage(m.dpy, m.root, m.image, m.mon.x, m.mon.y, AllPlanes);
  } else {
    for (const RowRange& r : m.dirty)
      if (ok) ok = m.grab_rows(r.begin, r.end);
  }
  if (!ok && !m.errors.dead) {
    // The screen may have shrunk under us after the events were read: measured again, a
    // monitor of a new size is grabbed whole at once.
    std::string error;
    if (m.relayout(*this, &error)) {
      resized = true;
      m.errors.last_error = 0;
      ok = XShmGetImage(m.dpy, m.root, m.image, m.mon.x, m.mon.y, AllPlanes);
      redraw_cursor = true;
    } else if (!error.empty()) {
      return m.fail(0, error);
    }
  }
  if (!ok) {
    m.have_picture = false;
    if (m.errors.dead) return gone();
    // Typically the monitor changed size under us; a new stream measures it again.
    return m.fail(m.errors.last_error, "screen grab failed on X display \"" + m.name + "\" (X error " +
                                           std::to_string(m.errors.last_error.load()) + ")");
  }
  *taken_ns = host_clock_ns();
  if (redraw_cursor) {
    if (cursor.shown) m.composite_cursor(cursor);
    m.drawn = cursor;
  }
  m.update(out, whole || resized);
  m.dirty.clear();
  m.have_picture = true;
  return resized ? Grab::kResized : Grab::kFrame;
}

bool can_open_display() {
  install_handlers();
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  XCloseDisplay(d);
  return true;
}

}  // namespace trellicast::native
