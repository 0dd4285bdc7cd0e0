/*
 * Carries calls from the page to the command tables and sends replies and events back as JSON
 * text. A call is parsed, offered to the engine's table and then to the platform's, and answered
 * through a queued signal. Events raised off the main thread take the same queue, while those
 * raised on it are emitted directly. The queue's poster is shared by pointer and closed when the
 * bridge is destroyed, so late work from other threads is refused instead of reaching a dead
 * object.
 */
#include "app/bridge.h"

#include <QCoreApplication>
#include <QThread>

#include "common/log.h"

namespace trellicast {
namespace {

// Without an application object this answers false, which sends callers to the poster.
bool on_main_thread() {
  auto* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

QString to_qstring(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

template <typename J>
QString dump(const J& j) {
  // Replace invalid UTF-8 instead of throwing: a payload must always reach the page.
  return to_qstring(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

bool MainThreadPoster::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (context_ == nullptr) return false;
  // Holding the lock keeps context_ alive until the event is queued.
  QMetaObject::invokeMethod(context_, std::move(fn), Qt::QueuedConnection);
  return true;
}

// Waits for a post in progress, and later ones answer false.
void MainThreadPoster::close() {
  std::lock_guard lock(mu_);
  context_ = nullptr;
}

Bridge::Bridge(Dispatcher& commands, Dispatcher& platform, QObject* parent)
    : QObject(parent), commands_(commands), platform_(platform), poster_(std::make_shared<MainThreadPoster>(this)) {
  setObjectName("bridge");
}

// Closing comes before the QObject base is destroyed, which discards calls still queued for this
// object, so their captured pointer is never used afterwards.
Bridge::~Bridge() { poster_->close(); }

// A direct emission runs at once and can overtake events that other threads queued earlier.
Status Bridge::emit_event(std::string_view name, const nlohmann::ordered_json& payload) {
  QString qname = to_qstring(std::string(name));
  QString json = dump(payload);
  if (on_main_thread()) {
    Q_EMIT event(qname, json);
    return {};
  }
  if (!poster_->post([this, qname, json] { Q_EMIT event(qname, json); })) {
    return Error("the window is gone");
  }
  return {};
}

void Bridge::invoke(const QString& id, const QString& name, const QString& argsJson) {
  std::string command = name.toStdString();
  // Every reply is queued, so the page never sees one inside its own invoke.
  auto answer = [poster = poster_, this, id](CommandResult result) {
    bool ok = result.ok();
    QString payload = ok ? dump(result.value()) : dump(nlohmann::json(result.error().render()));
    poster->post([this, id, ok, payload] { Q_EMIT reply(id, ok, payload); });
  };

  nlohmann::json args = nlohmann::json::object();
  if (!argsJson.trimmed().isEmpty()) {
    // The false argument turns off exceptions, so malformed text yields a discarded value to test
    // for.
    args = nlohmann::json::parse(argsJson.toStdString(), nullptr, false);
    if (args.is_discarded()) {
      answer(Error("invalid args for command `" + command + "`: not JSON"));
      return;
    }
  }
  log::get(log::kLib)->debug("[Trellicast] invoke {}", command);
  if (commands_.dispatch(command, args, answer)) return;
  if (platform_.dispatch(command, args, answer)) return;
  answer(Error(unknown_command_message(command)));
}

void ShellAppHandle::attach(Bridge* bridge) {
  // Bridge and poster change under one lock, so emit always sees a matching pair.
  std::lock_guard lock(mu_);
  bridge_ = bridge;
  poster_ = bridge != nullptr ? bridge->poster() : nullptr;
}

void ShellAppHandle::detach() { attach(nullptr); }

Status ShellAppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mu_);
  if (bridge_ == nullptr) return Error("no window to deliver \"" + std::string(event) + "\" to");
  if (on_main_thread()) return bridge_->emit_event(event, payload);
  // Off the main thread the bridge is only reached through its poster, which
  // stops accepting work before the bridge is destroyed.
  QString qname = to_qstring(std::string(event));
  QString json = dump(payload);
  // Copied while the lock is held, because the queued function runs later without it and bridge_
  // may have changed by then.
  Bridge* bridge = bridge_;
  if (!poster_->post([bridge, qname, json] { Q_EMIT bridge->event(qname, json); })) {
    return Error("the window is gone");
  }
  return {};
}

}  // namespace trellicast
