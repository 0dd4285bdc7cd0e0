#include "app/run.h"

#include <QApplication>
#include <QIcon>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "app/app_config.h"
#include "app/bridge.h"
#include "app/config_values.h"
#include "app/main_window.h"
#include "app/shell_commands.h"
#include "app/options.h"
#include "app/single_instance.h"
#include "app/web.h"
#include "capture/capture_api.h"
#include "commands/dispatcher.h"
#include "commands/kv_store.h"
#include "commands/stream.h"
#include "common/log.h"
#include "tray/tray.h"

namespace trellicast {
namespace {

bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == value;
}

// Answers the window's start page: the embedded page, or the development
// server with --dev (or TRELLICAST_DEV=1).
QUrl home_url(const AppConfig& config, const QStringList& args) {
  bool dev = args.contains("--dev") || env_is("TRELLICAST_DEV", "1");
  if (dev && !config.dev_url.empty()) return QUrl(QString::fromStdString(config.dev_url));
  return app_url(QString::fromStdString(config.window.url));
}

// Tray first, then the permission request and its log line. The request runs on a
// thread of its own: a system dialog may wait minutes for the user, and the event loop
// (the page, a second launch asking for the window) must not wait with it.
Status setup_hook(Tray::Hooks hooks, TrayState& tray_state, std::unique_ptr<Tray>& tray,
                  std::jthread& permission_request) {
  auto built = Tray::setup(std::move(hooks), tray_state, Tray::embedded_png());
  if (!built.ok()) return built.take_error();
  tray = std::move(built.value());
  permission_request = std::jthread([] {
    bool granted = native_capture_api().request_screen_access() == TC_SCREEN_ALLOWED;
    log::get(log::kLib)->info("[Trellicast] screen recording permission on launch: granted={}", granted);
  });
  return {};
}

}  // namespace

void run(int argc, char** argv) {
  // --help, --version and bad usage answer before anything needs a display.
  if (Options opts = parse_options(argc, argv); opts.action != Options::Action::kRun)
    std::exit(answer_without_window(opts, TC_CFG_VERSION));

  // 1. Logger.
  log::init();
  auto lg = log::get(log::kLib);

  // 2. The builder's defaults: the page's URL scheme must be known before the
  // application object exists.
  register_app_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

  // 3. Platform components: registered when the application is built (step 7).
  Dispatcher platform;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<SingleInstance> instance;
  // Not joined: the process ends with _Exit below, whether or not the dialog was answered.
  std::jthread permission_request;

  // 4. The session state and the handle the engine emits events through.
  auto app_handle = std::make_shared<ShellAppHandle>();
  Dispatcher commands;
  auto stream_state = std::make_shared<StreamState>();

  // 5. The command table, filled once the configuration exists (step 6); the
  // page reaches it only after the window is built.
  AppConfig config;
  TrayState tray_state;

  // 6. The compiled-in configuration, on its own thread with a large stack.
  std::optional<Result<AppConfig>> materialised;
  bool ran = run_on_config_thread([&] {
    AppConfig c = compiled_config();
    Status st = validate_config(c);
    materialised.emplace(st.ok() ? Result<AppConfig>(std::move(c)) : Result<AppConfig>(st.take_error()));
  });
  if (!ran) fatal("unable to create thread with 8MiB stack");
  if (!materialised->ok()) exit_config_failed(materialised->error());
  config = std::move(materialised->value());
  register_engine_commands(commands, config, app_handle, stream_state, tray_state);

  int code = 0;
  {
    // 7. Build the application; the platform components start in order.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromStdString(config.product_name));
    QApplication::setApplicationVersion(QString::fromStdString(config.version));
    QGuiApplication::setDesktopFileName("trellicast");
    QApplication::setWindowIcon(QIcon(":/shell/icons/128x128.png"));
    // A second launch shows this copy's window and ends here.
    instance = claim_or_hand_over(config.identifier);
    auto release_instance = [&instance] {
      if (instance) instance->release();
    };
    if (auto st = register_platform_commands(platform, config, release_instance); !st.ok())
      fatal(st.error().render());
    // Lets end-to-end tests choose tray items, which have no other remote
    // control; off unless asked for.
    if (env_is("TRELLICAST_TEST_HOOKS", "1")) {
      platform.add_sync("test:trigger_tray", [&tray](const nlohmann::json& args) -> CommandResult {
        auto item = arg_string(args, "trigger_tray", "item");
        if (!item.ok()) return item.take_error();
        QAction* action = tray ? tray->action(*item) : nullptr;
        if (action == nullptr) return Error("no tray item " + *item);
        action->trigger();
        return nlohmann::json(nullptr);
      });
    }
    lg->info("[Trellicast] starting {} {}", config.product_name, config.version);

    Bridge bridge(commands, platform);
    app_handle->attach(&bridge);
    std::unique_ptr<MainWindow> window;

    // 8. Once the loop runs: the window "main", then the setup hook.
    QTimer::singleShot(0, &app, [&] {
      auto data_dir = xdg_app_data_dir(config.identifier);
      if (!data_dir.ok()) fatal("Failed to setup app: " + Error("app_data_dir", data_dir.take_error()).render());
      QUrl home = home_url(config, QApplication::arguments());
      window = std::make_unique<MainWindow>(config.window, home, QString::fromStdString(*data_dir), &bridge);
      window->show();
      if (instance) instance->on_show_requested([&window] { raise_window(window.get()); });
      lg->info("[Trellicast] window \"{}\" shows {}", config.window.label, home.toString().toStdString());

      Tray::Hooks hooks{app_handle, [&window]() -> QWidget* { return window.get(); },
                        [] { QCoreApplication::exit(0); }};
      if (auto st = setup_hook(std::move(hooks), tray_state, tray, permission_request); !st.ok()) {
        fatal("Failed to setup app: " + st.error().render());
      }
    });
    code = app.exec();
    lg->info("[Trellicast] exiting with status {}", code);

    // Nothing reaches the page from here on; a running stream simply ends with the process.
    app_handle->detach();
    tray.reset();
    window.reset();
    instance.reset();
  }
  std::fflush(nullptr);
  // Asynchronous commands still running (a stream starting or stopping) are
  // not waited for: the process ends here.
  std::_Exit(code);
}

}  // namespace trellicast
