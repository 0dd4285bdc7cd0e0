/*
 * Tests the tray menu by triggering and reading its Qt actions, then looking at the recorded
 * events, the window and a quit counter. The fixture builds a new tray for each of its tests
 * around its own window and app, and hands the same TrayState to Tray::setup and later to
 * set_tray_streaming. A broken image and the embedded glyph are tested without the fixture.
 */
#include "tray/tray.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QWidget>

#include "support/qt/qt_app.h"
#include "support/recording_app.h"

using trellicast::Tray;
using trellicast::TrayState;

namespace {

// Records, with each event, whether the window was minimised at that moment.
class WindowWatchingApp : public tc_test::RecordingApp {
 public:
  QWidget* window = nullptr;
  std::vector<bool> minimised_at_emit;
  trellicast::Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    // Sampled before the event is recorded, so entry i here belongs to event i in events().
    minimised_at_emit.push_back(window != nullptr && window->isMinimized());
    return RecordingApp::emit(event, payload);
  }
};

// A base class of the fixture because bases are constructed before members: Qt aborts when a
// QWidget is made before the application object exists.
struct WithQtApp {
  WithQtApp() { tc_test::qt_app(); }
};

class TrayTest : public ::testing::Test, WithQtApp {
 protected:
  void SetUp() override {
    app = std::make_shared<WindowWatchingApp>();
    app->window = &window;
    auto built = Tray::setup({app, [this] { return &window; }, [this] { ++quits; }}, state, Tray::embedded_png());
    // A fatal failure here leaves SetUp before value() is called on an error, and gtest then skips
    // the test body.
    ASSERT_TRUE(built.ok()) << built.error().render();
    tray = std::move(built.value());
  }

  QString text(const char* id) { return tray->action(id)->text(); }
  bool enabled(const char* id) { return tray->action(id)->isEnabled(); }

  // Members are destroyed in reverse order, so the tray goes before the state, the app and the
  // window that it was built with.
  QWidget window;
  std::shared_ptr<WindowWatchingApp> app;
  TrayState state;
  std::unique_ptr<Tray> tray;
  int quits = 0;
};

// Checks the menu as setup leaves it, before any phase has been set.
TEST_F(TrayTest, MenuHasTheSevenEntriesInOrder) {
  auto actions = tray->menu()->actions();
  ASSERT_EQ(actions.size(), 7);
  // An empty id marks a separator, whose row in the other two tables is not compared.
  const char* ids[] = {"tray_status", "", "tray_show", "tray_start", "tray_stop", "", "tray_quit"};
  const char* texts[] = {"Idle", "", "Show Window", "Start streaming", "Stop streaming", "", "Quit Trellicast"};
  const bool on[] = {false, true, true, true, false, true, true};
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actions[i]->isSeparator(), ids[i][0] == '\0');
    if (actions[i]->isSeparator()) continue;
    EXPECT_EQ(actions[i]->objectName(), ids[i]);
    EXPECT_EQ(actions[i]->text(), texts[i]);
    EXPECT_EQ(actions[i]->isEnabled(), on[i]);
    EXPECT_TRUE(actions[i]->shortcut().isEmpty());
  }
  EXPECT_EQ(tray->icon()->toolTip(), "Trellicast");
  EXPECT_EQ(tray->icon()->objectName(), "trellicast-tray");
  // value(0) gives an invalid QSize when the icon has no sizes, so a missing image fails the
  // comparison instead of reading past the list.
  EXPECT_EQ(tray->icon()->icon().availableSizes().value(0), QSize(44, 44));
}

TEST_F(TrayTest, StatusTableSetsTextAndStartStop) {
  struct Row {
    const char* phase;
    const char* status;
    bool start, stop;
  } rows[] = {
      {"live", "\u25CF Live", false, true},
      {"starting", "\u25CF Starting\u2026", false, true},
      {"stopping", "\u25CF Stopping\u2026", false, false},
      {"error", "\u25CF Error", true, false},
      {"idle", "Idle", true, false},
      {"Live", "Idle", true, false},  // matched exactly
      {"paused", "Idle", true, false},
      {"", "Idle", true, false},
  };
  // The rows run in order on one tray, so "error" also shows that Start comes back after
  // "stopping" disabled it. An unknown phase is no error and shows as idle.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.phase);
    ASSERT_TRUE(trellicast::set_tray_streaming(state, r.phase).ok());
    EXPECT_EQ(text("tray_status"), QString::fromUtf8(r.status));
    EXPECT_EQ(enabled("tray_start"), r.start);
    EXPECT_EQ(enabled("tray_stop"), r.stop);
    EXPECT_FALSE(enabled("tray_status"));
    EXPECT_TRUE(enabled("tray_show"));
    EXPECT_TRUE(enabled("tray_quit"));
  }
}

TEST_F(TrayTest, SetTrayStreamingErrors) {
  // Never passed to Tray::setup, so there is no tray to update.
  TrayState empty;
  auto none = trellicast::set_tray_streaming(empty, "live");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().render(), "tray not initialized");

  try {
    // The exception destroys the guard during unwinding, which poisons the lock. The next call
    // must report that and leave the menu text alone.
    auto g = state.mu.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto poisoned = trellicast::set_tray_streaming(state, "live");
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error().render(), "poisoned lock: another task failed inside");
  EXPECT_EQ(text("tray_status"), "Idle");

  trellicast::Dispatcher d;
  TrayState fresh;
  trellicast::register_tray_commands(d, fresh);
  std::optional<trellicast::CommandResult> out;
  // The state is a number here, and the error must name that field. out is read right after, so
  // the reply has to arrive before dispatch() returns.
  d.dispatch("set_tray_streaming", {{"state", 1}}, [&](auto r) { out.emplace(std::move(r)); });
  ASSERT_FALSE(out->ok());
  EXPECT_NE(out->error().render().find("`state`"), std::string::npos);
}

TEST_F(TrayTest, StartEmitsThenBringsTheMinimisedWindowForward) {
  window.showMinimized();
  ASSERT_TRUE(window.isMinimized());
  // The event loop is not run between this and the checks, so the handler has to do its work
  // inside trigger().
  tray->action("tray_start")->trigger();
  auto events = app->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "tray://start");
  EXPECT_TRUE(events[0].payload.is_null());
  EXPECT_TRUE(app->minimised_at_emit.at(0)) << "the window comes forward after the event";
  EXPECT_FALSE(window.isMinimized());
  EXPECT_TRUE(window.isVisible());
}

TEST_F(TrayTest, StopShowAndQuit) {
  // Stop is disabled while idle, and triggering a disabled action does nothing, so a phase that
  // enables it comes first.
  ASSERT_TRUE(trellicast::set_tray_streaming(state, "starting").ok());
  window.showMinimized();
  tray->action("tray_stop")->trigger();
  ASSERT_EQ(app->named("tray://stop").size(), 1u);
  EXPECT_TRUE(app->named("tray://stop")[0].payload.is_null());
  EXPECT_TRUE(window.isMinimized()) << "Stop does not bring the window forward";

  tray->action("tray_show")->trigger();
  EXPECT_FALSE(window.isMinimized());
  // Still just the Stop event: Show moves the window without emitting.
  EXPECT_EQ(app->events().size(), 1u);

  app->set_failing(true);  // a failed emit is ignored, the window still comes forward
  ASSERT_TRUE(trellicast::set_tray_streaming(state, "error").ok());  // Start is enabled again
  window.hide();
  tray->action("tray_start")->trigger();
  EXPECT_TRUE(window.isVisible());

  EXPECT_EQ(quits, 0);
  tray->action("tray_quit")->trigger();
  EXPECT_EQ(quits, 1);
  // Called directly because no menu entry has this id; it must not end in the quit callback.
  tray->handle_menu_event("tray_unknown");
  EXPECT_EQ(quits, 1);
}

TEST(TraySetup, UndecodableImageFailsWithTrayPng) {
  tc_test::qt_app();
  TrayState state;
  auto app = std::make_shared<tc_test::RecordingApp>();
  auto built = Tray::setup({app, [] { return nullptr; }, [] {}}, state, QByteArray("not a png"));
  ASSERT_FALSE(built.ok());
  // rfind starting at position 0 can match only there, so this tests for a prefix.
  EXPECT_EQ(built.error().render().rfind("tray.png: ", 0), 0u) << built.error().render();
  // A failed setup must leave the state without handles, so that later calls return an error.
  EXPECT_FALSE(state.handles.has_value());
  EXPECT_FALSE(trellicast::set_tray_streaming(state, "live").ok());
}

TEST(TrayGlyph, IsA44PixelWhiteGlyphOnTransparency) {
  tc_test::qt_app();
  // ARGB32 is not premultiplied, so a half-transparent white pixel still reads 255 in each colour;
  // premultiplied it would read about 128.
  QImage img = QImage::fromData(Tray::embedded_png(), "png").convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(img.size(), QSize(44, 44));
  int opaque = 0, transparent = 0;
  for (int y = 0; y < 44; ++y)
    for (int x = 0; x < 44; ++x) {
      QRgb p = img.pixel(x, y);
      if (qAlpha(p) == 0) ++transparent;
      if (qAlpha(p) > 0) {
        ++opaque;
        // The AND of three bytes is 255 only if each one is 255.
        EXPECT_EQ(qRed(p) & qGreen(p) & qBlue(p), 255) << x << "," << y;
      }
    }
  // Partly transparent pixels count as opaque here, so both counts add up to 44 x 44 = 1936. The
  // two limits reject an empty image and a filled square.
  EXPECT_GT(opaque, 100);
  EXPECT_GT(transparent, 500);
}

}  // namespace
