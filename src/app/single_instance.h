#pragma once
// One copy of the app per user: the first launch holds a lock file in the
// runtime folder and listens on a local socket beside it; a later launch finds
// the lock taken, asks the first one to show its window and ends.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "common/error.h"
#include "common/unique_fd.h"

class QLocalServer;
class QWidget;

namespace trellicast {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // The first copy gets an instance, a later one nullptr. Errors: the lock or
  // the socket could not be set up (the caller may run unguarded).
  static Result<std::unique_ptr<SingleInstance>> claim(const QString& dir, const QString& name);
  // From a later copy: asks the first one to show its window.
  static Status ask_to_show(const QString& dir, const QString& name);
  ~SingleInstance() override;

  // Called on the main thread when a later launch asks for the window.
  void on_show_requested(std::function<void()> show) { show_ = std::move(show); }
  // Lets the next copy start (before a relaunch).
  void release();

 private:
  SingleInstance(UniqueFd lock, QLocalServer* server);
  void serve_one();

  UniqueFd lock_;
  QLocalServer* server_;
  std::function<void()> show_;
};

// The guard the app runs under: $XDG_RUNTIME_DIR (or Qt's fallback) and the
// application identifier. Ends the process when another copy runs: status 0
// once it showed its window, 1 when it did not answer. Logs and answers
// nullptr when no guard could be set up.
std::unique_ptr<SingleInstance> claim_or_hand_over(const std::string& identifier);

// Brings a window to the front, out of the minimised state.
void raise_window(QWidget* window);

}  // namespace trellicast
