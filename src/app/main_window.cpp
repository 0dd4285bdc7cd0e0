#include "app/main_window.h"

#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "app/bridge.h"
#include "app/web.h"

namespace trellicast {

MainWindow::MainWindow(const WindowConfig& config, const QUrl& home, const QString& storage_dir, Bridge* bridge)
    : home_(home) {
  setObjectName(QString::fromStdString(config.label));
  setWindowTitle(QString::fromStdString(config.title));
  setMinimumSize(config.min_width, config.min_height);
  resize(config.width, config.height);

  // A named profile: the default one is off the record and would forget the
  // page's local storage at every launch.
  profile_ = new QWebEngineProfile("Trellicast", this);
  profile_->setPersistentStoragePath(storage_dir + "/webengine");
  profile_->setCachePath(storage_dir + "/webengine-cache");
  profile_->installUrlSchemeHandler(kAppScheme, new AppSchemeHandler(profile_));

  page_ = new ShellPage(profile_, home, profile_);
  install_page_scripts(page_);
  channel_ = new QWebChannel(page_);
  channel_->registerObject("bridge", bridge);
  page_->setWebChannel(channel_);

  view_ = new QWebEngineView(this);
  view_->setPage(page_);
  view_->setContextMenuPolicy(Qt::NoContextMenu);
  setCentralWidget(view_);
  view_->load(home);
}

MainWindow::~MainWindow() {
  // The view, then the page, then its profile.
  delete view_;
  delete page_;
  delete profile_;
}

}  // namespace trellicast
