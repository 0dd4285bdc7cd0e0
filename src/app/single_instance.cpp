/*
 * Lets one copy of the app run per runtime folder and identifier: a lock file decides who is
 * first, and a local socket reaches that copy. claim takes the lock before it touches the socket,
 * and release gives them up in the opposite order. A copy that finds the lock taken connects,
 * sends one line and waits for the answer, which serve_one writes after running the stored
 * callback. claim_or_hand_over joins these steps: it returns the guard, returns null to run
 * unguarded, or ends the process.
 */
#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "app/relaunch.h"
#include "common/log.h"

namespace trellicast {
namespace {

// The line end is part of the request: serve_one waits for a whole line and compares it with the
// line end included.
constexpr const char* kShowRequest = "show\n";
constexpr const char* kShowAnswer = "shown\n";
constexpr std::chrono::seconds kRelaunchWait{5};

QString lock_path(const QString& dir, const QString& name) { return dir + "/" + name + ".lock"; }
QString socket_path(const QString& dir, const QString& name) { return dir + "/" + name + ".socket"; }

}  // namespace

// The first copy may hold the lock but not listen yet: try for a while.
Status SingleInstance::ask_to_show(const QString& dir, const QString& name) {
  const QString socket = socket_path(dir, name);
  // The limit is checked between attempts only; once a connection stands, the waits below can run
  // past it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  QString last_error;
  while (std::chrono::steady_clock::now() < end) {
    QLocalSocket s;
    s.connectToServer(socket);
    if (s.waitForConnected(1000)) {
      s.write(kShowRequest);
      s.waitForBytesWritten(1000);
      // The answer is 6 bytes and may come in pieces: with 3 bytes in, the loop waits again, and
      // gives up after 3 s without new data.
      while (s.bytesAvailable() < qint64(std::char_traits<char>::length(kShowAnswer)) && s.waitForReadyRead(3000)) {
      }
      if (s.readAll() == kShowAnswer) return {};
      return Error("the running copy did not answer");
    }
    last_error = s.errorString();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Error("cannot reach the running copy at " + socket.toStdString() + ": " + last_error.toStdString());
}

SingleInstance::SingleInstance(UniqueFd lock, QLocalServer* server) : lock_(std::move(lock)), server_(server) {
  server_->setParent(this);
  connect(server_, &QLocalServer::newConnection, this, &SingleInstance::serve_one);
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
  if (server_ != nullptr) {
    // The null check lets release run twice, as when the destructor follows an explicit call.
    server_->close();  // removes the socket file
    server_ = nullptr;
  }
  // The lock goes last. Were it dropped first, the next copy could already be listening when
  // close() removes the socket file.
  lock_.reset();
}

void SingleInstance::serve_one() {
  // One signal may stand for several waiting connections, so take them until none is left.
  while (QLocalSocket* s = server_ != nullptr ? server_->nextPendingConnection() : nullptr) {
    connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
    connect(s, &QLocalSocket::readyRead, this, [this, s] {
      if (!s->canReadLine()) {
        // A request may arrive in parts, so an unfinished line is left for the next readyRead. The
        // real one is 5 bytes; more than 64 without a line end is cut off.
        if (s->bytesAvailable() > 64) s->abort();  // not one of ours
        return;
      }
      if (s->readLine() != kShowRequest) {
        s->abort();
        return;
      }
      log::get(log::kLib)->info("[Trellicast] another launch asked for the window; showing it");
      // Runs before the answer is written, so the other copy does not report success while the
      // callback is still at work.
      if (show_) show_();
      s->write(kShowAnswer);
      s->flush();
      s->disconnectFromServer();
    });
  }
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const QString& dir, const QString& name) {
  const QByteArray lock_file = lock_path(dir, name).toLocal8Bit();
  // The lock belongs to the open file, so a child program inheriting the descriptor would keep it
  // held after this copy ends; O_CLOEXEC prevents that. O_NOFOLLOW refuses a symbolic link at this
  // path.
  UniqueFd lock(::open(lock_file.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return Error::from_errno(errno).context("opening \"" + lock_file.toStdString() + "\"");
  // LOCK_NB answers at once. EWOULDBLOCK means another copy holds the lock, which is a successful
  // result holding null, not an error.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Error::from_errno(errno).context("locking \"" + lock_file.toStdString() + "\"");
    return std::unique_ptr<SingleInstance>();
  }
  // Holding the lock, any socket file left here is a crashed copy's.
  const QString socket = socket_path(dir, name);
  QLocalServer::removeServer(socket);
  auto* server = new QLocalServer();
  // Must be set before listen(), which creates the socket with access for this user only.
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(socket)) {
    Error err("listening on \"" + socket.toStdString() + "\": " + server->errorString().toStdString());
    // The server has no parent until the constructor adopts it, so it is deleted by hand here.
    delete server;
    return err;
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(lock), server));
}

std::unique_ptr<SingleInstance> claim_or_hand_over(const std::string& identifier) {
  auto lg = log::get(log::kLib);
  const QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty()) {
    lg->warn("[Trellicast] no runtime folder; running without the one-copy guard");
    return nullptr;
  }
  // A copy started by process:restart may get here before the copy that
  // started it has let go: wait for that one rather than hand over to it.
  const char* relaunched = std::getenv(kRelaunchedEnv);
  const bool wait = relaunched != nullptr && std::string_view(relaunched) == "1";
  ::unsetenv(kRelaunchedEnv);  // not for the programs this copy starts
  auto claimed = SingleInstance::claim(dir, QString::fromStdString(identifier));
  // Tries again only while the lock is held by another copy: an error or a won claim ends the
  // loop. After 5 s it falls through and hands over like an ordinary later launch.
  for (auto end = std::chrono::steady_clock::now() + kRelaunchWait;
       wait && claimed && !*claimed && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    claimed = SingleInstance::claim(dir, QString::fromStdString(identifier));
  }
  if (!claimed) {
    lg->warn("[Trellicast] one-copy guard: {}; running without it", claimed.error().render());
    return nullptr;
  }
  if (!*claimed) {
    int code = 0;
    if (auto st = SingleInstance::ask_to_show(dir, QString::fromStdString(identifier)); st) {
      lg->info("[Trellicast] already running; showed the running window instead");
    } else {
      lg->error("[Trellicast] already running, but {}", st.error().render());
      code = 1;
    }
    // _Exit runs no destructors or exit handlers and flushes no stdio buffers, hence the flush
    // first.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return std::move(*claimed);
}

void raise_window(QWidget* window) {
  if (window == nullptr) return;
  window->show();
  // Clears only the minimised bit, so a maximised window stays maximised.
  window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window->raise();
  window->activateWindow();
}

}  // namespace trellicast
