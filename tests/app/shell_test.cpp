/*
 * Tests the desktop shell's glue: the bridge that carries commands and events between page and
 * engine, the validation of the built-in configuration, and the rules for external URLs and served
 * files. The bridge tests call invoke or emit and then pump Qt's events by hand until the expected
 * replies are in, since no event loop is running. Slots record what arrives and on which thread,
 * and the tests compare those records.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <QApplication>
#include <QThread>
#include <thread>

#include "app/app_config.h"
#include "app/bridge.h"
#include "app/platform.h"
#include "app/web.h"
#include "support/process.h"
#include "support/qt/qt_app.h"

using namespace trellicast;

namespace {

// Runs pending Qt events before each look at pred; without that, signals queued to the main thread
// would stay undelivered and the wait would run out.
bool pump_until(const std::function<bool()>& pred, int ms = 3000) {
  return tc_test::eventually(
      [&] {
        QCoreApplication::processEvents();
        return pred();
      },
      std::chrono::milliseconds(ms));
}

struct Reply {
  QString id;
  bool ok;
  nlohmann::json payload;
  bool on_main;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tc_test::qt_app();
    commands.add_sync("echo", [](const nlohmann::json& a) -> CommandResult { return a; });
    commands.add_sync("fail", [](const nlohmann::json&) -> CommandResult {
      return Error("starting screen + audio capture", Error("tc_capture_start failed"));
    });
    commands.add_async("slow", [](const nlohmann::json&) -> CommandResult {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return nlohmann::json(42);
    });
    platform.add_sync("opener:ping", [](const nlohmann::json&) -> CommandResult { return nlohmann::json("pong"); });
    bridge = std::make_unique<Bridge>(commands, platform);
    // Connected without a context object, so the lambda runs directly on the emitting thread. With
    // one, Qt could queue the call to the main thread, and on_main would hold even for a signal
    // emitted elsewhere.
    QObject::connect(bridge.get(), &Bridge::reply, [this](const QString& id, bool ok, const QString& payload) {
      replies.push_back({id, ok, nlohmann::json::parse(payload.toStdString()),
                         QThread::currentThread() == qApp->thread()});
    });
    QObject::connect(bridge.get(), &Bridge::event, [this](const QString& name, const QString& payload) {
      events.emplace_back(name, payload, QThread::currentThread() == qApp->thread());
    });
  }

  Dispatcher commands, platform;
  std::unique_ptr<Bridge> bridge;
  std::vector<Reply> replies;
  std::vector<std::tuple<QString, QString, bool>> events;
};

TEST_F(BridgeTest, RepliesCarryResultOrErrorStringAndArriveAfterInvoke) {
  bridge->invoke("1", "echo", R"({"key":"a","n":1})");
  EXPECT_TRUE(replies.empty()) << "a reply never arrives inside invoke";
  bridge->invoke("2", "fail", "{}");
  bridge->invoke("3", "opener:ping", "");
  bridge->invoke("4", "Echo", "{}");
  // Malformed JSON still has to get a reply, or the wait for five would time out.
  bridge->invoke("5", "echo", "{not json");
  ASSERT_TRUE(pump_until([&] { return replies.size() == 5; }));

  EXPECT_EQ(replies[0].id, "1");
  EXPECT_TRUE(replies[0].ok);
  EXPECT_EQ(replies[0].payload, nlohmann::json({{"key", "a"}, {"n", 1}}));
  EXPECT_FALSE(replies[1].ok);
  EXPECT_EQ(replies[1].payload, "starting screen + audio capture: tc_capture_start failed");
  EXPECT_TRUE(replies[2].ok);
  EXPECT_EQ(replies[2].payload, "pong");
  EXPECT_FALSE(replies[3].ok);
  EXPECT_EQ(replies[3].payload, "command Echo not found");
  EXPECT_FALSE(replies[4].ok);
  EXPECT_TRUE(replies[4].payload.is_string());
  for (const auto& r : replies) EXPECT_TRUE(r.on_main);
}

TEST_F(BridgeTest, AsyncCommandRepliesOnTheMainThreadWithoutBlockingIt) {
  bridge->invoke("a", "slow", "{}");
  bridge->invoke("b", "echo", "{}");
  ASSERT_TRUE(pump_until([&] { return replies.size() == 2; }));
  EXPECT_EQ(replies[0].id, "b") << "the sync command answered while the async one ran";
  EXPECT_EQ(replies[1].id, "a");
  EXPECT_EQ(replies[1].payload, 42);
  EXPECT_TRUE(replies[1].on_main);
  commands.wait_idle();
}

TEST_F(BridgeTest, EventsFromAnyThreadReachThePageOnTheMainThread) {
  auto handle = std::make_shared<ShellAppHandle>();
  EXPECT_FALSE(handle->emit("tray://start", nullptr).ok()) << "no window yet";
  handle->attach(bridge.get());

  ASSERT_TRUE(handle->emit("tray://start", nullptr).ok());
  std::thread worker([&] {
    WarningEvent w{"upload", "upload", "Upload is slow. Try lowering quality."};
    EXPECT_TRUE(handle->emit("stream://warning", w.to_json()).ok());
    // 0xFF never occurs in valid UTF-8, and a JSON dump can refuse it; the event has to arrive all
    // the same. Its payload text is not compared.
    EXPECT_TRUE(handle->emit("stream://error", std::string("bad \xFF byte")).ok());
  });
  // Joined before any events are pumped, so emit must queue and return: were it to wait for the
  // main thread, the test would hang here.
  worker.join();
  ASSERT_TRUE(pump_until([&] { return events.size() == 3; }));
  EXPECT_EQ(std::get<0>(events[0]), "tray://start");
  EXPECT_EQ(std::get<1>(events[0]), "null");
  EXPECT_EQ(std::get<0>(events[1]), "stream://warning");
  // Compared as text, so the field order id, category, message is part of the check; sorted keys
  // would put category first.
  EXPECT_EQ(std::get<1>(events[1]),
            R"({"id":"upload","category":"upload","message":"Upload is slow. Try lowering quality."})");
  EXPECT_EQ(std::get<0>(events[2]), "stream://error");
  for (const auto& e : events) EXPECT_TRUE(std::get<2>(e));

  handle->detach();
  EXPECT_FALSE(handle->emit("tray://stop", nullptr).ok());
}

TEST_F(BridgeTest, ReplyAfterTheBridgeIsGoneIsDropped) {
  bridge->invoke("late", "slow", "{}");
  // Destroyed while the command is still in its 50 ms sleep, so the result finds no bridge.
  bridge.reset();
  commands.wait_idle();
  // Gives a reply that was queued after all its chance to arrive, so that the empty list below
  // means something.
  QCoreApplication::processEvents();
  EXPECT_TRUE(replies.empty());
}

std::string b64(const QByteArray& bytes) { return bytes.toBase64().toStdString(); }

TEST(AppConfigTest, CompiledConfigIsValidAndBadValuesAreNamed) {
  tc_test::qt_app();
  AppConfig good = compiled_config();
  ASSERT_TRUE(validate_config(good).ok()) << validate_config(good).error().render();
  EXPECT_EQ(good.product_name, "Trellicast");
  EXPECT_EQ(good.version, "0.2.7");
  EXPECT_EQ(good.window.title, "Trellicast");
  EXPECT_EQ(good.window.width, 680);
  EXPECT_EQ(good.window.min_width, 620);

  // 2 + 40 = 42 bytes, which is 56 characters in base64. With the 56-byte comment line and the
  // last newline the text has 113 bytes, and base64 turns those into 38 groups of 4: 152.
  QByteArray key = "Ed" + QByteArray(40, '\x07');
  std::string pub = b64("untrusted comment: minisign public key 0707070707070707\n" + key.toBase64() + "\n");
  EXPECT_EQ(pub.size(), 152u);
  // Each change is made to a fresh copy of the valid configuration, so a case stands or falls by
  // its one field. The width of 600, for instance, is below the minimum of 620 checked above.
  struct Case {
    const char* what;
    std::function<void(AppConfig&)> change;
    bool ok;
  } cases[] = {
      {"minisign key", [&](AppConfig& c) { c.updater_pubkey = pub; }, true},
      {"endpoint", [](AppConfig& c) { c.updater_endpoint = "https://u.example/t/latest-{{target}}-{{arch}}.json"; }, true},
      {"bad version", [](AppConfig& c) { c.version = "0.2"; }, false},
      {"bad identifier", [](AppConfig& c) { c.identifier = "trellicast"; }, false},
      {"identifier with slash", [](AppConfig& c) { c.identifier = "a.b/../c"; }, false},
      {"key not base64", [](AppConfig& c) { c.updater_pubkey = "!!"; }, false},
      {"key one line", [](AppConfig& c) { c.updater_pubkey = b64("untrusted comment: x"); }, false},
      {"endpoint not a URL", [](AppConfig& c) { c.updater_endpoint = "latest.json"; }, false},
      {"window below minimum", [](AppConfig& c) { c.window.width = 600; }, false},
      {"relative opener", [](AppConfig& c) { c.settings_program = "gnome-control-center"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppConfig cfg = good;
    c.change(cfg);
    EXPECT_EQ(validate_config(cfg).ok(), c.ok);
  }
}

TEST(AppConfigTest, MaterialisesOnANamedThreadWithAnEightMebibyteStack) {
  // The start values fail the test by themselves: if the callback never ran, stack would be 0 and
  // same_thread true.
  size_t stack = 0;
  char name[32] = {};
  bool same_thread = true;
  auto caller = pthread_self();
  ASSERT_TRUE(run_on_config_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
    same_thread = pthread_equal(caller, pthread_self()) != 0;
  }));
  EXPECT_FALSE(same_thread);
  EXPECT_GE(stack, 8u << 20);
  EXPECT_STREQ(name, "tc-config");
}

// GoogleTest runs suites whose names end in DeathTest first, and each EXPECT_EXIT in a child
// process, so the exit does not end the test run. The patterns are matched against what the child
// writes to stderr.
TEST(AppConfigDeathTest, FailedConfigurationExitsWith101) {
  EXPECT_EXIT(exit_config_failed(Error("identifier \"x\" is not a reverse-domain name")),
              ::testing::ExitedWithCode(101),
              "the generated application context failed during its creation: identifier");
  EXPECT_EXIT(fatal("Failed to setup app: tray.png: Unable to read image data"), ::testing::ExitedWithCode(101),
              "Failed to setup app: tray.png: ");
}

// The opener takes web, mail and phone links. The app's own scheme is refused, and so is an https
// URL without a host.
TEST(ShellWeb, OpenerSchemesAndMimeTypes) {
  struct {
    const char* url;
    bool ok;
  } urls[] = {{"https://corvel.app/terms", true}, {"http://example.com", true}, {"mailto:a@b.c", true},
              {"tel:+4912345", true},           {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
              {"trellicast://localhost/", false}, {"https://", false},          {"not a url", false}};
  for (const auto& u : urls) EXPECT_EQ(opener_allows(u.url), u.ok) << u.url;

  EXPECT_EQ(mime_type_for("/assets/index-abc.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("/index.html"), "text/html");
  // The extension is matched whatever its case; /blob below has none and gets the general binary
  // type.
  EXPECT_EQ(mime_type_for("/assets/x.CSS"), "text/css");
  EXPECT_EQ(mime_type_for("/corvel-logo.png"), "image/png");
  EXPECT_EQ(mime_type_for("/blob"), "application/octet-stream");
  EXPECT_EQ(app_url("index.html").toString(), "trellicast://localhost/index.html");
}

}  // namespace
