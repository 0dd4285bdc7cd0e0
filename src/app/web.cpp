/*
 * Serves the embedded page under the app's own URL scheme and keeps the web view on it. Once the
 * scheme is registered, AppSchemeHandler maps each request's path to a resource file and replies
 * with its MIME type. ShellPage decides which navigations go ahead and passes console lines to the
 * log. install_page_scripts() has to run before the page loads, because its scripts are injected
 * as a document is created.
 */
#include "app/web.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "common/log.h"

namespace trellicast {
namespace {

// port() is -1 when none is written, so an address with its default port spelled out does not
// match the same one without it.
bool same_origin(const QUrl& a, const QUrl& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}

// A resource that cannot be opened gives an empty string, with no error.
QString read_resource(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

}  // namespace

QUrl app_url(const QString& path) {
  QUrl url;
  url.setScheme(kAppScheme);
  url.setHost("localhost");
  // "index.html" and "/index.html" both become "/index.html"; a URL with a host needs a path that
  // starts with a slash.
  url.setPath(path.startsWith('/') ? path : "/" + path);
  return url;
}

void register_app_scheme() {
  QWebEngineUrlScheme scheme(kAppScheme);
  // Host syntax means an address carries a host but no port or user information.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure, so the page gets local storage and fetch like an https origin.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                  QWebEngineUrlScheme::LocalAccessAllowed);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QByteArray mime_type_for(const QString& path) {
  static const std::pair<const char*, const char*> types[] = {
      {"html", "text/html"},       {"htm", "text/html"},         {"js", "text/javascript"},
      {"mjs", "text/javascript"},  {"css", "text/css"},          {"json", "application/json"},
      {"png", "image/png"},        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"svg", "image/svg+xml"},    {"webp", "image/webp"},       {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},     {"woff", "font/woff"},        {"ttf", "font/ttf"},
      {"txt", "text/plain"},       {"map", "application/json"},  {"wasm", "application/wasm"},
  };
  // Only the last suffix counts, in lower case: "app.js.map" gives "map" and so application/json,
  // and "LOGO.PNG" gives image/png.
  QString ext = QFileInfo(path).suffix().toLower();
  for (const auto& [e, type] : types)
    if (ext == e) return type;
  return "application/octet-stream";
}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // Decoded before the checks below, so "/%2e%2e/x" is judged as "/../x".
  QString path = job->requestUrl().path(QUrl::FullyDecoded);
  if (path.isEmpty() || path == "/") path = "/index.html";
  // Refuses ".." only as a whole path segment; a name such as "a..b" passes.
  if (path.contains("/../") || path.endsWith("/..")) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // The job is the file's parent because the reply is read after this method returns: a local
  // QFile would be gone by then. It is freed together with the job, on the failure path too.
  auto* file = new QFile(":/ui" + path, job);
  if (!file->open(QIODevice::ReadOnly)) {
    log::get(log::kLib)->debug("[Trellicast] no embedded file for {}", path.toStdString());
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  job->reply(mime_type_for(path), file);
}

ShellPage::ShellPage(QWebEngineProfile* profile, QUrl home, QObject* parent)
    : QWebEnginePage(profile, parent), home_(std::move(home)) {}

// The app's scheme passes whatever the host; home_ matters when the page comes from the
// development server. Subframes may also load about: and data: addresses, which the main frame may
// not.
bool ShellPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) {
  if (url.scheme() == kAppScheme || same_origin(url, home_)) return true;
  if (!isMainFrame && (url.scheme() == "about" || url.scheme() == "data")) return true;
  // Everything else leaves the window where it is; links meant for the
  // browser go through the URL opener's page script.
  log::get(log::kLib)->info("[Trellicast] blocked navigation to a {}: address", url.scheme().toStdString());
  return false;
}

// With no page to load into, the engine drops the request, so window.open() and links that ask for
// a new window open nothing.
QWebEnginePage* ShellPage::createWindow(WebWindowType) { return nullptr; }

void ShellPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                         const QString& source) {
  // The page's own lines keep their level, so its warnings and errors show at
  // the default filter; only errors carry where they came from.
  auto lg = log::get("trellicast_lib::page");
  std::string text = message.toStdString();
  switch (level) {
    case ErrorMessageLevel:
      lg->error("{} ({}:{})", text, source.toStdString(), line);
      break;
    case WarningMessageLevel:
      lg->warn("{}", text);
      break;
    default:
      lg->info("{}", text);
      break;
  }
}

void install_page_scripts(QWebEnginePage* page) {
  QWebEngineScript channel;
  channel.setName("trellicast-channel");
  // Joined into one script so that the channel library is defined before the wrapper runs. The
  // newline keeps a line comment at the end of the first file from swallowing the start of the
  // second.
  channel.setSourceCode(read_resource(":/qtwebchannel/qwebchannel.js") + "\n" +
                        read_resource(":/shell/scripts/shared_channel.js"));
  channel.setInjectionPoint(QWebEngineScript::DocumentCreation);
  // The main world shares its globals with the page; from an isolated world the page could not see
  // what the script defines.
  channel.setWorldId(QWebEngineScript::MainWorld);
  channel.setRunsOnSubFrames(false);
  page->scripts().insert(channel);

  QWebEngineScript opener;
  opener.setName("trellicast-opener");
  opener.setSourceCode(read_resource(":/shell/scripts/opener.js"));
  // Runs before the page's own scripts, so the listener is in place from the start.
  opener.setInjectionPoint(QWebEngineScript::DocumentCreation);
  opener.setWorldId(QWebEngineScript::MainWorld);
  opener.setRunsOnSubFrames(false);
  page->scripts().insert(opener);
}

}  // namespace trellicast
