/*
 * Builds the tray icon and its menu from a fixed table, passes clicks on to the page and shows the
 * phase the page reports back. Tray::setup creates the menu and icon, then publishes weak pointers
 * to the three changing entries in TrayState. A click goes through handle_menu_event, which emits
 * an event or calls a hook and changes no entry itself. The look changes when the
 * set_tray_streaming command arrives, so setup has to succeed first, and both sides take the lock
 * in TrayState.
 */
#include "tray/tray.h"

#include <QAction>
#include <QBuffer>
#include <QCursor>
#include <QFile>
#include <QImageReader>
#include <QPixmap>
#include <QWidget>

#include "common/log.h"

namespace trellicast {
namespace {

// The id does double duty: it becomes the action's object name, which action() searches, and the
// argument of handle_menu_event. An id changed here must change in both places.
struct Entry {
  const char* id;  // nullptr: separator
  const char* text;
  bool enabled;
};

// Top to bottom; no entry has a shortcut.
constexpr Entry kEntries[] = {
    {"tray_status", "Idle", false},
    {nullptr, nullptr, false},
    {"tray_show", "Show Window", true},
    {"tray_start", "Start streaming", true},
    {"tray_stop", "Stop streaming", false},
    {nullptr, nullptr, false},
    {"tray_quit", "Quit Trellicast", true},
};

}  // namespace

// Stop is already enabled while starting, and both entries are disabled while stopping. Text that
// matches no row, such as "Live" with a capital, gets the Idle look instead of an error.
TrayLook tray_look(std::string_view phase) {
  if (phase == "live") return {QString::fromUtf8("\u25CF Live"), false, true};
  if (phase == "starting") return {QString::fromUtf8("\u25CF Starting\u2026"), false, true};
  if (phase == "stopping") return {QString::fromUtf8("\u25CF Stopping\u2026"), false, false};
  if (phase == "error") return {QString::fromUtf8("\u25CF Error"), true, false};
  return {"Idle", true, false};
}

void focus_main_window(QWidget* window) {
  if (window == nullptr) return;
  window->show();
  // Clears the minimised bit alone, so a maximised window comes back maximised.
  window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  window->raise();
  window->activateWindow();
}

Tray::Tray(Hooks hooks) : hooks_(std::move(hooks)) {}

QByteArray Tray::embedded_png() {
  QFile f(":/tray/tray.png");
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

Result<std::unique_ptr<Tray>> Tray::setup(Hooks hooks, TrayState& state, const QByteArray& png) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Tray> tray(new Tray(std::move(hooks)));
  tray->menu_ = std::make_unique<QMenu>();
  for (const Entry& e : kEntries) {
    if (e.id == nullptr) {
      tray->menu_->addSeparator();
      continue;
    }
    QAction* action = tray->menu_->addAction(QString::fromUtf8(e.text));
    action->setObjectName(e.id);
    action->setEnabled(e.enabled);
    std::string id = e.id;
    // The tray is also the context object, so Qt drops the connection when it is destroyed. Moving
    // the unique_ptr out of setup leaves the captured pointer valid.
    connect(action, &QAction::triggered, tray.get(), [t = tray.get(), id] { t->handle_menu_event(id); });
  }

  QBuffer buffer;
  buffer.setData(png);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "png");
  QImage image = reader.read();
  // Returning here leaves `state` untouched, and the half-built tray is freed with its menu.
  if (image.isNull()) return Error("tray.png", Error(reader.errorString().toStdString()));

  tray->icon_ = std::make_unique<QSystemTrayIcon>();
  tray->icon_->setObjectName("trellicast-tray");
  tray->icon_->setIcon(QIcon(QPixmap::fromImage(image)));
  tray->icon_->setToolTip("Trellicast");
  // QSystemTrayIcon does not take ownership of the menu. menu_ is declared before icon_, so the
  // icon is destroyed first.
  tray->icon_->setContextMenu(tray->menu_.get());
  // A left click opens the menu too.
  connect(tray->icon_.get(), &QSystemTrayIcon::activated, tray.get(), [t = tray.get()](auto reason) {
    if (reason == QSystemTrayIcon::Trigger) t->menu_->popup(QCursor::pos());
  });
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    log::get(log::kLib)->warn("[Trellicast] no system tray on this desktop yet; the icon shows when one appears");
  }
  tray->icon_->show();

  // The handles are published last, once every entry exists. If the lock fails, the tray and its
  // icon go away with the returned error.
  auto guard = state.mu.lock();
  if (!guard.ok()) return guard.take_error();
  state.handles = TrayHandles{tray->action("tray_status"), tray->action("tray_start"), tray->action("tray_stop")};
  return tray;
}

QAction* Tray::action(std::string_view id) const {
  for (QAction* a : menu_->actions())
    if (a->objectName().toStdString() == id) return a;
  return nullptr;
}

// Start and Show bring the window forward, Stop leaves it where it is, and an unknown id does
// nothing. The main_window hook may be unset, but app and quit are used unchecked.
void Tray::handle_menu_event(std::string_view id) {
  auto focus = [this] { focus_main_window(hooks_.main_window ? hooks_.main_window() : nullptr); };
  if (id == "tray_start") {
    (void)hooks_.app->emit(kEventTrayStart, nullptr);  // nobody listening is fine
    focus();
  } else if (id == "tray_show") {
    focus();
  } else if (id == "tray_stop") {
    (void)hooks_.app->emit(kEventTrayStop, nullptr);
  } else if (id == "tray_quit") {
    hooks_.quit();
  }
}

Status set_tray_streaming(TrayState& state, std::string_view phase) {
  auto guard = state.mu.lock();
  if (!guard.ok()) return guard.take_error();
  if (!state.handles) return Error("tray not initialized");
  TrayLook look = tray_look(phase);
  // An item that is gone is skipped; the others still change.
  if (state.handles->status) state.handles->status->setText(look.status);
  if (state.handles->start) state.handles->start->setEnabled(look.start_enabled);
  if (state.handles->stop) state.handles->stop->setEnabled(look.stop_enabled);
  return {};
}

// The handler keeps a reference to `state`, which must therefore outlive the dispatcher's use of
// the command.
void register_tray_commands(Dispatcher& dispatcher, TrayState& state) {
  constexpr std::string_view kName = catalog::command::set_tray_streaming;
  dispatcher.add_sync(std::string(kName), [&state](const nlohmann::json& args) -> CommandResult {
    auto phase = arg_string(args, kName, "state");
    if (!phase.ok()) return phase.take_error();
    if (auto st = set_tray_streaming(state, *phase); !st.ok()) return st.take_error();
    return nlohmann::json(nullptr);
  });
}

}  // namespace trellicast
