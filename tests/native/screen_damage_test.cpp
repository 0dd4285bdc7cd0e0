// The X11 screen source grabs and converts only what the X server reports as changed:
// against a real Xvfb, with a second X client drawing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "capture_size.h"
#include "support/xvfb.h"
#include "x11_screen.h"
// Last: Xlib's macros (None, Bool) clash with names in the headers above.
#include "x11_painter.h"

namespace trellicast::native {
namespace {

using tc_test::ScopedEnv;
using tc_test::X11Painter;
using tc_test::XvfbServer;
using Grab = ScreenSource::Grab;

// A source and the two pictures the pacing loop alternates between.
struct Source {
  std::unique_ptr<ScreenSource> screen;
  I420Frame pictures[2];
  Grab grab(int slot = 0) {
    uint64_t taken = 0;
    return screen->grab(pictures[slot], &taken);
  }
};

Source open_source(int32_t bound) {
  Source s;
  std::string error;
  s.screen = X11Screen::open(&error);
  if (!s.screen) throw std::runtime_error(error);
  const Monitor& mon = s.screen->monitor();
  if (!s.screen->attach(capture_size(mon.width, mon.height, bound), &error)) throw std::runtime_error(error);
  return s;
}

I420Frame copy_of(const I420Frame& f) {
  I420Frame c;
  c.resize(f.width(), f.height());
  size_t luma = static_cast<size_t>(f.coded_width()) * static_cast<size_t>(f.coded_height());
  std::memcpy(c.y(), f.y(), luma + luma / 2);  // the planes are one block
  return c;
}

// Where two pictures of one size first differ; empty when they are the same.
std::string first_difference(const I420Frame& a, const I420Frame& b) {
  if (a.width() != b.width() || a.height() != b.height()) return "sizes differ";
  struct Plane {
    const char* name;
    const uint8_t *pa, *pb;
    int32_t stride, rows;
  };
  const Plane planes[] = {{"Y", a.y(), b.y(), a.stride_y(), a.coded_height()},
                          {"U", a.u(), b.u(), a.stride_uv(), a.coded_height() / 2},
                          {"V", a.v(), b.v(), a.stride_uv(), a.coded_height() / 2}};
  for (const Plane& p : planes)
    for (int32_t row = 0; row < p.rows; ++row)
      for (int32_t col = 0; col < p.stride; ++col) {
        size_t i = static_cast<size_t>(row) * static_cast<size_t>(p.stride) + static_cast<size_t>(col);
        if (p.pa[i] != p.pb[i])
          return std::string(p.name) + " differs at row " + std::to_string(row) + " column " + std::to_string(col);
      }
  return "";
}

// What a fresh source sees: the whole screen, grabbed and converted at once.
std::string differs_from_whole_grab(const I420Frame& picture, int32_t bound) {
  Source whole = open_source(bound);
  if (whole.grab() != Grab::kFrame) return "the whole grab failed";
  return first_difference(picture, whole.pictures[0]);
}

TEST(ScreenDamage, AStillScreenIsGrabbedOnce) {
  XvfbServer x(320, 240);
  ScopedEnv display("DISPLAY", x.display());
  Source s = open_source(320);
  EXPECT_EQ(s.grab(), Grab::kFrame);
  for (int i = 0; i < 60; ++i) ASSERT_EQ(s.grab(i % 2), Grab::kSame) << "grab " << i;
}

struct ChangeCase {
  const char* name;
  int width, height;  // of the screen
  int32_t bound;      // of the capture
  std::function<void(X11Painter&)> change;
};

// The grab right after a change brings it, and the picture then is exactly what a whole
// grab of the screen gives: the changed rows converted in place, the rest intact.
TEST(ScreenDamage, AChangeShowsInTheNextGrabAndTheRestStaysIntact) {
  const ChangeCase cases[] = {
      {"a small rectangle at odd coordinates", 320, 240, 320, [](X11Painter& p) { p.rect(0xff2000, 33, 17, 9, 5); }},
      {"rows far apart", 320, 240, 320,
       [](X11Painter& p) {
         p.rect(0x00ff00, 0, 0, 50, 3);
         p.rect(0x0000ff, 200, 235, 10, 5);
       }},
      {"the cursor moved", 320, 240, 320, [](X11Painter& p) { p.pointer_to(41, 77); }},
      {"a drawing under the cursor", 320, 240, 320, [](X11Painter& p) { p.rect(0xffffff, 150, 110, 20, 20); }},
      {"a scaled capture", 640, 360, 320, [](X11Painter& p) { p.rect(0x20ff20, 301, 99, 7, 3); }},
      {"a screen of odd size", 321, 241, 321, [](X11Painter& p) { p.rect(0xffff00, 310, 236, 11, 5); }},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    XvfbServer x(c.width, c.height);
    ScopedEnv display("DISPLAY", x.display());
    X11Painter painter(x.display());
    painter.backdrop(c.width, c.height);
    Source s = open_source(c.bound);
    ASSERT_EQ(s.grab(), Grab::kFrame);
    ASSERT_EQ(s.grab(), Grab::kSame);
    I420Frame before = copy_of(s.pictures[0]);

    c.change(painter);
    ASSERT_EQ(s.grab(), Grab::kFrame);
    EXPECT_NE(first_difference(s.pictures[0], before), "") << "the change is not in the picture";
    EXPECT_EQ(differs_from_whole_grab(s.pictures[0], c.bound), "");
    EXPECT_EQ(s.grab(), Grab::kSame);
  }
}

// The pacing loop hands back a picture that missed the changes grabbed into the other one
// meanwhile: it must get those rows as well.
TEST(ScreenDamage, APictureHandedBackLaterGetsEveryChangeItMissed) {
  XvfbServer x(320, 240);
  ScopedEnv display("DISPLAY", x.display());
  X11Painter painter(x.display());
  painter.backdrop(320, 240);
  Source s = open_source(320);
  ASSERT_EQ(s.grab(0), Grab::kFrame);
  struct Step {
    int slot;
    int x, y, w, h;
  };
  // Far-apart rows, so a picture that only got the latest change differs from the screen.
  const Step steps[] = {{1, 10, 10, 20, 4},  {0, 100, 200, 30, 6}, {1, 50, 120, 8, 8},
                        {1, 5, 60, 300, 2},  {0, 200, 30, 10, 10}, {0, 0, 236, 320, 4}};
  uint32_t colour = 0x102030;
  for (const Step& st : steps) {
    SCOPED_TRACE("rows " + std::to_string(st.y) + " into picture " + std::to_string(st.slot));
    colour = colour * 7 + 0x351;
    painter.rect(colour & 0xffffff, st.x, st.y, st.w, st.h);
    ASSERT_EQ(s.grab(st.slot), Grab::kFrame);
    EXPECT_EQ(differs_from_whole_grab(s.pictures[st.slot], 320), "");
  }
}

}  // namespace
}  // namespace trellicast::native
