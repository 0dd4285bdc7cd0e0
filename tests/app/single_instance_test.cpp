// The one-copy guard with real lock files and local sockets: a second claim
// finds the first, its request reaches the first copy's callback, and a
// released guard (once a relaunch started) lets the next copy in.

#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QFile>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/platform.h"
#include "app/relaunch.h"
#include "bridge/catalog.h"

#include "support/process.h"
#include "support/qt/qt_app.h"

using trellicast::SingleInstance;

namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { tc_test::qt_app(); }
  tc_test::TempDir tmp;
  QString dir = QString::fromStdString(tmp.path());
  const QString name = "app.example.test";
};

TEST_F(SingleInstanceTest, SecondClaimAsksTheFirstToShowAndReleaseLetsTheNextIn) {
  auto first = SingleInstance::claim(dir, name);
  ASSERT_TRUE(first.ok()) << first.error().render();
  ASSERT_TRUE(*first) << "the first claim runs";
  int shown = 0;
  (*first)->on_show_requested([&] { ++shown; });

  auto second = SingleInstance::claim(dir, name);
  ASSERT_TRUE(second.ok()) << second.error().render();
  EXPECT_FALSE(*second) << "the lock is taken";
  // The first copy answers from its event loop, so ask from another thread.
  auto asked = std::async(std::launch::async, [&] { return SingleInstance::ask_to_show(dir, name); });
  ASSERT_TRUE(tc_test::eventually(
      [&] {
        QCoreApplication::processEvents();
        return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      },
      std::chrono::seconds(10)));
  auto st = asked.get();
  EXPECT_TRUE(st.ok()) << st.error().render();
  EXPECT_EQ(shown, 1);

  (*first)->release();
  auto next = SingleInstance::claim(dir, name);
  ASSERT_TRUE(next.ok()) << next.error().render();
  EXPECT_TRUE(*next) << "a released guard lets the relaunched copy in";
  EXPECT_EQ(QFile(dir + "/" + name + ".lock").permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);
}

TEST_F(SingleInstanceTest, NobodyAnsweringIsAnError) {
  auto first = SingleInstance::claim(dir, name);
  ASSERT_TRUE(first.ok() && *first);
  first->reset();  // gone: neither lock nor socket
  auto st = SingleInstance::ask_to_show(dir, name);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().render().find("cannot reach the running copy"), std::string::npos) << st.error().render();
}

trellicast::CommandResult restart(const std::string& program, const std::function<void()>& let_in) {
  trellicast::Dispatcher platform;
  trellicast::register_process_commands(platform, let_in, program);
  std::optional<trellicast::CommandResult> out;
  EXPECT_TRUE(platform.dispatch(trellicast::catalog::command::process_restart, nlohmann::json::object(),
                                [&](trellicast::CommandResult r) { out.emplace(std::move(r)); }));
  return std::move(*out);
}

// A restart whose new copy cannot start keeps this copy the guarded one: a
// later launch is still refused (else two copies would write the same files).
TEST_F(SingleInstanceTest, RestartThatCannotStartKeepsTheGuard) {
  auto guard = SingleInstance::claim(dir, name);
  ASSERT_TRUE(guard.ok() && *guard);
  const std::string not_executable = tmp.path() + "/trellicast";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ::chmod(not_executable.c_str(), 0644);
  const struct {
    std::string program, error;
  } cases[] = {
      {tmp.path() + "/gone/trellicast", "No such file or directory (os error 2)"},
      {not_executable, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    int let_in = 0;
    auto reply = restart(c.program, [&] {
      ++let_in;
      (*guard)->release();
    });
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().render(), "restart: could not start " + c.program + ": " + c.error);
    EXPECT_EQ(let_in, 0);
    auto later = SingleInstance::claim(dir, name);
    ASSERT_TRUE(later.ok()) << later.error().render();
    EXPECT_FALSE(*later) << "a later launch must still find this copy running";
  }
}

// A new copy that starts is let in, and learns that it was relaunched.
TEST_F(SingleInstanceTest, RestartThatStartsLetsTheNewCopyIn) {
  auto guard = SingleInstance::claim(dir, name);
  ASSERT_TRUE(guard.ok() && *guard);
  const std::string seen = tmp.path() + "/seen";
  const std::string program = tmp.path() + "/trellicast";
  std::ofstream(program) << "#!/bin/sh\necho \"$" << trellicast::kRelaunchedEnv << "\" > " << seen << ".part && mv "
                         << seen << ".part " << seen << "\n";
  ::chmod(program.c_str(), 0755);
  auto reply = restart(program, [&] { (*guard)->release(); });
  ASSERT_TRUE(reply.ok()) << reply.error().render();
  auto next = SingleInstance::claim(dir, name);
  ASSERT_TRUE(next.ok() && *next) << "the guard is free for the new copy";
  ASSERT_TRUE(tc_test::eventually([&] { return std::filesystem::exists(seen); }, std::chrono::seconds(10)));
  std::ifstream in(seen);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "1");
}

// The relaunched copy may look for the guard before the old copy has let go:
// it waits for it instead of handing over to a copy that is leaving.
TEST_F(SingleInstanceTest, RelaunchedCopyWaitsForTheGuard) {
  auto old_copy = SingleInstance::claim(dir, name);
  ASSERT_TRUE(old_copy.ok() && *old_copy);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = runtime != nullptr ? runtime : "";
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  ::setenv(trellicast::kRelaunchedEnv, "1", 1);
  std::thread leaving([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (*old_copy)->release();
  });
  auto mine = trellicast::claim_or_hand_over(name.toStdString());  // without the wait: handed over, and exits
  leaving.join();
  EXPECT_TRUE(mine) << "the relaunched copy holds the guard";
  EXPECT_EQ(std::getenv(trellicast::kRelaunchedEnv), nullptr) << "not passed on to programs it starts";
  if (runtime != nullptr) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
