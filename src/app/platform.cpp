#include "app/platform.h"

#include <filesystem>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QUrl>

#include "app/relaunch.h"
#include "bridge/catalog.h"
#include "common/log.h"

namespace trellicast {

namespace cmd = catalog::command;

// Strict parsing refuses a malformed address instead of repairing it. A web address also needs a
// host, while mailto and tel have none, as in "tel:123", and pass on the scheme alone.
bool opener_allows(const std::string& url) {
  QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  if (!u.isValid()) return false;
  QString scheme = u.scheme().toLower();
  if (scheme == "http" || scheme == "https") return !u.host().isEmpty();
  return scheme == "mailto" || scheme == "tel";
}

void register_opener_commands(Dispatcher& platform) {
  platform.add_sync(std::string(cmd::opener_open_url), [](const nlohmann::json& args) -> CommandResult {
    auto url = arg_string(args, "open_url", "url");
    if (!url.ok()) return url.take_error();
    // Only addresses for a browser, mail or telephony program: never a local
    // file or another program's scheme handed in by the page.
    if (!opener_allows(*url)) return Error("open_url: not an http, https, mailto or tel address");
    log::get(log::kLib)->debug("[Trellicast] opening {}", *url);
    // Parsed in the same strict mode as the check, so the address opened is the one that was
    // judged.
    if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(*url), QUrl::StrictMode))) {
      return Error("open_url: the desktop could not open the address");
    }
    return nlohmann::json(nullptr);
  });
}

void register_process_commands(Dispatcher& platform, std::function<void()> let_new_copy_in, std::string program) {
  platform.add_sync(std::string(cmd::process_exit), [](const nlohmann::json& args) -> CommandResult {
    int code = 0;
    if (args.is_object() && args.contains("code")) {
      const auto& c = args["code"];
      if (!c.is_number_integer()) return arg_error("exit", "code", "expected an integer");
      code = c.get<int>();
    }
    QCoreApplication::exit(code);
    return nlohmann::json(nullptr);
  });
  // Taken now, by name: after an update has swapped the bundle folder, the
  // running image's own link points at the old, moved copy.
  if (program.empty()) {
    std::error_code ec;
    program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  }
  platform.add_sync(std::string(cmd::process_restart), [program, let_new_copy_in](const nlohmann::json&) -> CommandResult {
    const std::string exe = program.empty() ? QCoreApplication::applicationFilePath().toStdString() : program;
    std::vector<std::string> args;
    for (const QString& a : QCoreApplication::arguments().mid(1)) args.push_back(a.toStdString());
    // The guard goes only once the new copy runs: a start that fails leaves
    // this copy running, and it must stay the one copy.
    if (auto st = start_new_copy(exe, args); !st.ok()) {
      return Error("restart: could not start " + exe, st.take_error());
    }
    if (let_new_copy_in) let_new_copy_in();
    log::get(log::kLib)->info("[Trellicast] restarting");
    QCoreApplication::exit(0);
    return nlohmann::json(nullptr);
  });
}

void register_app_commands(Dispatcher& platform, std::string version) {
  platform.add_sync(std::string(cmd::app_version),
                    [version = std::move(version)](const nlohmann::json&) -> CommandResult {
                      return nlohmann::json(version);
                    });
}

}  // namespace trellicast
