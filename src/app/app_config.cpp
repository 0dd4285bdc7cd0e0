/*
 * Builds the configuration from compile-time macros and checks it field by field, stopping at the
 * first problem, which comes back as a Status instead of being thrown or printed. The same source
 * holds a helper that runs a function on a thread with a fixed stack size and waits for it, and
 * two exits that report an error and end the process at once. Nothing is shared between these
 * functions, so their order is up to the caller; building the configuration does not check it.
 */
#include "app/app_config.h"

#include <pthread.h>

#include <QByteArray>
#include <QRegularExpression>
#include <QUrl>
#include <cstdio>
#include <cstdlib>

#include "app/config_values.h"
#include "common/log.h"

namespace trellicast {
namespace {

// Empty pieces are dropped, so "a;;b;" gives "a" and "b". After a final semicolon, start equals
// s.size(), which substr still accepts and answers with an empty piece.
std::vector<std::string> split_args(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size() && !s.empty()) {
    size_t semi = s.find(';', start);
    std::string part = s.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    if (!part.empty()) out.push_back(part);
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return out;
}

// The text is base64 twice over: the outer layer wraps the whole two-line key file, and its second
// line is base64 again. Trimming before the split keeps a trailing newline from counting as a
// third line.
Status validate_pubkey(const std::string& b64) {
  auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(b64),
                                                QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return Error("updater public key is not base64");
  auto lines = decoded.decoded.trimmed().split('\n');
  if (lines.size() != 2 || !lines[0].startsWith("untrusted comment:")) {
    return Error("updater public key is not a minisign public key (two lines, the first a comment)");
  }
  // The abort option makes a stray character an error, where Qt would by default skip it. The 42
  // bytes are minisign's two-byte "Ed" tag, an 8-byte key id and the 32-byte key.
  auto key = QByteArray::fromBase64Encoding(lines[1].trimmed(), QByteArray::AbortOnBase64DecodingErrors);
  if (!key || key.decoded.size() != 42 || !key.decoded.startsWith("Ed")) {
    return Error("updater public key line is not an Ed25519 minisign key");
  }
  return {};
}

}  // namespace

AppConfig compiled_config() {
  AppConfig c;
  c.product_name = TC_CFG_PRODUCT_NAME;
  c.version = TC_CFG_VERSION;
  c.identifier = TC_CFG_IDENTIFIER;
  c.description = TC_CFG_DESCRIPTION;
  c.window.title = c.product_name;
  c.dev_url = TC_CFG_DEV_URL;
  c.updater_endpoint = TC_CFG_UPDATER_ENDPOINT;
  c.updater_pubkey = TC_CFG_UPDATER_PUBKEY;
  c.settings_program = TC_CFG_SETTINGS_PROGRAM;
  c.settings_args = split_args(TC_CFG_SETTINGS_ARGS);
  return c;
}

// Empty development URL, updater endpoint and updater key pass, as those features are optional;
// the other fields checked here must be filled in.
Status validate_config(const AppConfig& c) {
  if (c.product_name.empty()) return Error("product name is empty");
  // Anchoring makes the pattern cover the whole text; unanchored, "v1.2.3 x" would pass as a
  // version because 1.2.3 occurs inside it.
  auto whole = [](const char* pattern, const std::string& text) {
    QRegularExpression re(QRegularExpression::anchoredPattern(pattern));
    return re.match(QString::fromStdString(text)).hasMatch();
  };
  if (!whole(R"(\d+\.\d+\.\d+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?)", c.version)) {
    return Error("version \"" + c.version + "\" is not a semantic version");
  }
  if (!whole(R"([A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+)", c.identifier)) {
    return Error("identifier \"" + c.identifier + "\" is not a reverse-domain name");
  }
  const auto& w = c.window;
  if (w.min_width <= 0 || w.min_height <= 0 || w.width < w.min_width || w.height < w.min_height) {
    return Error("window size is smaller than its minimum size");
  }
  if (!c.dev_url.empty()) {
    QUrl dev(QString::fromStdString(c.dev_url), QUrl::StrictMode);
    if (!dev.isValid() || (dev.scheme() != "http" && dev.scheme() != "https")) {
      return Error("development URL \"" + c.dev_url + "\" is not an http(s) URL");
    }
  }
  if (!c.updater_endpoint.empty()) {
    // Parsed in Qt's default tolerant mode, since the template's {{target}} and {{arch}} braces
    // would be refused by strict parsing.
    QUrl url(QString::fromStdString(c.updater_endpoint));
    if (!url.isValid() || url.host().isEmpty() || (url.scheme() != "https" && url.scheme() != "http")) {
      return Error("updater endpoint \"" + c.updater_endpoint + "\" is not an http(s) URL");
    }
  }
  if (!c.updater_pubkey.empty()) {
    if (auto st = validate_pubkey(c.updater_pubkey); !st.ok()) return st;
  }
  if (c.settings_program.empty() || c.settings_program.front() != '/') {
    return Error("settings opener \"" + c.settings_program + "\" is not an absolute path");
  }
  return {};
}

bool run_on_config_thread(const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, 8u << 20) == 0;
  pthread_t thread;
  auto entry = [](void* arg) -> void* {
    pthread_setname_np(pthread_self(), "tc-config");
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // Passing the address of fn is enough because the join below keeps this call, and so the
  // reference, alive until the thread ends. The attributes are destroyed whether or not creation
  // worked.
  ok = ok && pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&fn)) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return false;
  pthread_join(thread, nullptr);
  return true;
}

void exit_config_failed(const Error& why) {
  std::fprintf(stderr, "error: the generated application context failed during its creation: %s\n",
               why.render().c_str());
  std::fflush(stderr);
  // _Exit runs no destructors or atexit handlers, so other threads and static objects cannot
  // interfere with the exit.
  std::_Exit(101);
}

void fatal(const std::string& text) {
  log::get(log::kLib)->error("[Trellicast] fatal: {}", text);
  std::fprintf(stderr, "fatal error: %s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace trellicast
