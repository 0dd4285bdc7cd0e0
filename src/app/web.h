#pragma once
// The web side of the window: the application's URL scheme serving the
// embedded page, the page that navigates nowhere else, and its scripts.

#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>

namespace trellicast {

inline constexpr const char* kAppScheme = "trellicast";

// The address of a file of the embedded page, e.g. trellicast://localhost/index.html.
QUrl app_url(const QString& path);

// Must run before the QApplication exists.
void register_app_scheme();

// MIME type by file extension; the web engine needs it for module scripts.
QByteArray mime_type_for(const QString& path);

// Serves the files under the resource folder :/ui.
class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

// A page that stays on the application's own origin (or the development
// server's) and opens no windows.
class ShellPage : public QWebEnginePage {
  Q_OBJECT
 public:
  ShellPage(QWebEngineProfile* profile, QUrl home, QObject* parent = nullptr);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;

 private:
  QUrl home_;
};

// The scripts added to every page: qwebchannel.js with the shared-client
// wrapper, then the URL opener's click listener.
void install_page_scripts(QWebEnginePage* page);

}  // namespace trellicast
