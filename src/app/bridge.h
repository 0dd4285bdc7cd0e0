#pragma once
// The page <-> shell transport.
//
// Contract (the page side lives in ui/src/bridge.ts):
// - The shell injects qwebchannel.js into every page at document creation, in
//   the main world, and registers one object named "bridge" on the page's
//   QWebChannel. window.QWebChannel is wrapped so that every `new QWebChannel(
//   qt.webChannelTransport, cb)` shares one client per page (a second real
//   client would silently cut the first one off).
// - bridge.invoke(id: string, name: string, argsJson: string): calls command
//   `name` with the JSON object `argsJson` ("" counts as {}). `id` is the
//   caller's; it must be unique among its pending calls. Ids beginning with
//   "__shell:" are reserved for the shell's own page scripts.
// - signal bridge.reply(id: string, ok: bool, payloadJson: string): the answer
//   to exactly one invoke, always delivered later (never inside invoke). ok:
//   payloadJson is the JSON result (null when there is none); !ok: payloadJson
//   is a JSON string holding the human-readable error message. Replies go to
//   every client of the page; a client ignores ids it did not send.
// - signal bridge.event(name: string, payloadJson: string): an engine event
//   ("tray://start", "stream://warning", ...) with its JSON payload,
//   broadcast to every page; emitted on the main thread whatever thread raised it.
// - Command and event names, with their arguments: bridge/catalog.json (the
//   engine's table, the platform components' "<component>:<command>" and the
//   shell's "app:version"). An unknown name answers !ok with
//   "command <name> not found".

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>

#include "commands/dispatcher.h"
#include "commands/app_handle.h"

namespace trellicast {

// Runs functions on the main thread from any thread, until closed.
class MainThreadPoster {
 public:
  explicit MainThreadPoster(QObject* context) : context_(context) {}
  // Answers false once closed; `fn` then never runs.
  bool post(std::function<void()> fn);
  void close();

 private:
  std::mutex mu_;
  QObject* context_;
};

class Bridge : public QObject {
  Q_OBJECT
 public:
  // `commands` is the engine's table, `platform` the platform components'.
  Bridge(Dispatcher& commands, Dispatcher& platform, QObject* parent = nullptr);
  ~Bridge() override;

  const std::shared_ptr<MainThreadPoster>& poster() const { return poster_; }
  // Emits `event` on the main thread (directly when already there).
  Status emit_event(std::string_view name, const nlohmann::ordered_json& payload);

 public Q_SLOTS:
  void invoke(const QString& id, const QString& name, const QString& argsJson);

 Q_SIGNALS:
  void reply(const QString& id, bool ok, const QString& payloadJson);
  void event(const QString& name, const QString& payloadJson);

 private:
  Dispatcher& commands_;
  Dispatcher& platform_;
  std::shared_ptr<MainThreadPoster> poster_;
};

// The application handle the engine emits through. Safe from any thread and
// after the window is gone (emits then answer an error).
class ShellAppHandle : public AppHandle {
 public:
  void attach(Bridge* bridge);
  void detach();
  Status emit(std::string_view event, const nlohmann::ordered_json& payload) override;

 private:
  std::mutex mu_;
  Bridge* bridge_ = nullptr;
  std::shared_ptr<MainThreadPoster> poster_;
};

}  // namespace trellicast
