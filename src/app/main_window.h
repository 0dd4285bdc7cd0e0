#pragma once
// The window labelled "main": the page in a web view, on a persistent profile.

#include <QMainWindow>
#include <QUrl>

#include "app/app_config.h"

class QWebChannel;
class QWebEngineProfile;
class QWebEngineView;

namespace trellicast {

class Bridge;
class ShellPage;

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  // `storage_dir` keeps local storage and caches across launches.
  MainWindow(const WindowConfig& config, const QUrl& home, const QString& storage_dir, Bridge* bridge);
  ~MainWindow() override;

  QWebEngineView* view() const { return view_; }
  const QUrl& home() const { return home_; }

 private:
  QUrl home_;
  QWebEngineProfile* profile_;
  ShellPage* page_;
  QWebEngineView* view_;
  QWebChannel* channel_;
};

}  // namespace trellicast
