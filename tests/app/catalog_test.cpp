// The commands and events the shell really registers and emits, held against
// bridge/catalog.json, the list the page is typed and tested against.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "app/bridge.h"
#include "app/shell_commands.h"
#include "bridge/catalog.h"
#include "commands/start_args.h"
#include "commands/stream.h"
#include "support/qt/qt_app.h"
#include "support/recording_app.h"
#include "stream/stream_status.h"
#include <QAction>
#include <QMenu>
#include "tray/tray.h"
#include "commands/app_handle.h"
#include "stream/events.h"
#include "stream/presets.h"

using namespace trellicast;

namespace {

// Reads the file afresh on each call. A missing file makes parse throw, so the test fails and does
// not compare against an empty catalog.
nlohmann::json read_catalog() {
  std::ifstream in(TC_BRIDGE_CATALOG_JSON);
  return nlohmann::json::parse(in);
}

// Copies the names, so the set outlives a temporary object such as one taken from read_catalog()
// in the same expression.
template <typename Json>
std::set<std::string> keys(const Json& object) {
  std::set<std::string> out;
  for (const auto& [k, v] : object.items()) out.insert(k);
  return out;
}

template <typename Range>
std::set<std::string> as_set(const Range& names) {
  return std::set<std::string>(names.begin(), names.end());
}

TEST(BridgeCatalog, TheShellRegistersExactlyTheCatalogsCommands) {
  tc_test::qt_app();
  AppConfig config = compiled_config();
  ASSERT_TRUE(validate_config(config).ok());
  Dispatcher commands, platform;
  TrayState tray;
  register_engine_commands(commands, config, std::make_shared<ShellAppHandle>(),
                           std::make_shared<StreamState>(), tray);
  ASSERT_TRUE(register_platform_commands(platform, config).ok());

  std::set<std::string> registered = as_set(commands.names());
  for (const auto& name : platform.names()) {
    // Two dispatchers feed one set, which would swallow a name present in both and still match the
    // catalog; the failed insert shows it.
    EXPECT_TRUE(registered.insert(name).second) << name << " is registered twice";
  }
  const auto catalog = read_catalog();
  // Set equality fails both ways: on a command the catalog lacks and on a catalog entry that
  // nothing registers.
  EXPECT_EQ(registered, keys(catalog["commands"]));
  EXPECT_EQ(as_set(catalog::kCommands), keys(catalog["commands"])) << "the generated header is stale";
}

// Every way the engine has to speak to the page, driven for real: the tray
// menu's items and the stream's three reports. What reaches the app handle
// must be the catalog's events, no more and no fewer.
TEST(BridgeCatalog, TheEngineEmitsExactlyTheCatalogsEvents) {
  tc_test::qt_app();
  auto app = std::make_shared<tc_test::RecordingApp>();
  TrayState state;
  auto tray = Tray::setup({app, [] { return nullptr; }, [] {}}, state, Tray::embedded_png());
  ASSERT_TRUE(tray.ok()) << tray.error().render();
  // Start is offered while idle, stop while live.
  for (const char* phase : {"idle", "live"}) {
    ASSERT_TRUE(set_tray_streaming(state, phase).ok());
    for (QAction* action : (*tray)->menu()->actions())
      if (action->objectName() != "tray_quit") action->trigger();
  }
  StreamStatus status(app);
  const WarningEvent warning{"id", "network", "m"};
  status.warn(warning);
  status.clear_warning("id");
  status.fail("e");

  std::set<std::string> emitted;
  for (const auto& e : app->events()) emitted.insert(e.name);
  const auto catalog = read_catalog();
  EXPECT_EQ(emitted, keys(catalog["events"]));

  // A warning's payload has the catalog's fields.
  EXPECT_EQ(keys(warning.to_json()), keys(catalog["events"]["stream://warning"]["payload"]));
}

TEST(BridgeCatalog, StartArgsAndQualityMatchTheCatalog) {
  const auto catalog = read_catalog();
  std::vector<std::string> quality = catalog["types"]["Quality"];
  std::vector<std::string> engine;
  for (const Preset& p : kPresets) engine.emplace_back(p.name);
  // Compared as vectors, so the order of the presets counts as well as their names.
  EXPECT_EQ(quality, engine);
  EXPECT_EQ(quality, std::vector<std::string>(catalog::kQualityNames.begin(), catalog::kQualityNames.end()));

  // A start_stream call written field by field from the catalog decodes, for every preset.
  const auto& record = catalog["commands"]["start_stream"]["args"]["args"];
  for (const auto& q : quality) {
    nlohmann::json args = nlohmann::json::object();
    // Walks the catalog's own fields, so one added there is sent here too; a field not typed
    // Quality gets the string x.
    for (const auto& [field, type] : record.items()) args[field] = type == "Quality" ? q : "x";
    // The record sits one level down, under args, as it does in the call's arguments; hence args
    // twice in the catalog path.
    auto decoded = decode_start_args({{"args", args}});
    ASSERT_TRUE(decoded.ok()) << q << ": " << decoded.error().render();
    EXPECT_EQ(decoded->preset.name, q);
  }
}

}  // namespace
