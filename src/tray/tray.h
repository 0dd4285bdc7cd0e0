#pragma once
// The tray icon and its menu. The tray owns no streaming logic: Start and Stop
// only tell the page, which reports its stream phase back through
// set_tray_streaming.

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/catalog.h"
#include "commands/dispatcher.h"
#include "commands/poison_mutex.h"
#include "commands/app_handle.h"

class QAction;
class QWidget;

namespace trellicast {

inline constexpr std::string_view kEventTrayStart = catalog::event::tray_start;
inline constexpr std::string_view kEventTrayStop = catalog::event::tray_stop;

// The three entries whose look changes.
struct TrayHandles {
  QPointer<QAction> status;
  QPointer<QAction> start;
  QPointer<QAction> stop;
};

struct TrayState {
  PoisonMutex mu;
  std::optional<TrayHandles> handles;  // guarded by mu
};

// The menu's look for one phase text (matched exactly).
struct TrayLook {
  QString status;
  bool start_enabled;
  bool stop_enabled;
};
TrayLook tray_look(std::string_view phase);

// Show, un-minimise, then focus `window` (nothing when null).
void focus_main_window(QWidget* window);

class Tray : public QObject {
  Q_OBJECT
 public:
  struct Hooks {
    AppHandlePtr app;
    std::function<QWidget*()> main_window;  // the window labelled "main", or null
    std::function<void()> quit;             // exits the application with status 0
  };

  // Builds the menu and icon from the PNG bytes, shows the icon and registers
  // the handles in `state`. Errors: "tray.png: ..." for an image that does not decode.
  static Result<std::unique_ptr<Tray>> setup(Hooks hooks, TrayState& state, const QByteArray& png);
  // The compiled-in glyph.
  static QByteArray embedded_png();

  // The menu-event handler, by item identifier.
  void handle_menu_event(std::string_view id);

  QMenu* menu() { return menu_.get(); }
  QAction* action(std::string_view id) const;
  QSystemTrayIcon* icon() { return icon_.get(); }

 private:
  explicit Tray(Hooks hooks);
  Hooks hooks_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
};

// Applies the phase's row of the status table. Errors: "tray not initialized",
// "poisoned lock: another task failed inside".
Status set_tray_streaming(TrayState& state, std::string_view phase);

// set_tray_streaming on the command table.
void register_tray_commands(Dispatcher& dispatcher, TrayState& state);

}  // namespace trellicast
