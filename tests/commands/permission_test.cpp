#include "commands/permission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/fake_capture.h"
#include "support/process.h"

using trellicast::SettingsOpener;

namespace {

using namespace std::chrono_literals;

std::optional<trellicast::CommandResult> call(trellicast::Dispatcher& d, const char* name) {
  std::optional<trellicast::CommandResult> out;
  EXPECT_TRUE(d.dispatch(name, nlohmann::json::object(), [&](trellicast::CommandResult r) { out.emplace(std::move(r)); }))
      << name;
  d.wait_idle();  // the permission request runs off the caller's thread
  return out;
}

// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0 when the process is gone.
char proc_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

TEST(OpenSettings, OnlyAFailureToStartIsAnError) {
  trellicast::ChildReaper reaper;
  auto missing = trellicast::open_settings({"/nonexistent/settings-opener", {"privacy"}}, reaper);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().render(), "open failed: No such file or directory (os error 2)");

  EXPECT_TRUE(trellicast::open_settings({"/bin/false", {}}, reaper).ok()) << "a non-zero exit still counts as success";
}

// The settings window stays open as long as the user likes: the command must not
// wait for it (it runs on the main thread), and the program is still reaped.
TEST(OpenSettings, ReturnsWhileTheProgramRunsAndLeavesNoZombie) {
  tc_test::TempDir tmp;
  std::string pid_file = tmp.path() + "/pid";
  trellicast::Dispatcher d;
  trellicast::register_permission_commands(
      d, SettingsOpener{"/bin/sh", {"-c", "echo $$ > \"$0\".tmp && mv \"$0\".tmp \"$0\" && exec sleep 1", pid_file}},
      tc_test::FakeCapture::api());

  auto t0 = std::chrono::steady_clock::now();
  auto out = call(d, "open_screen_recording_settings");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  ASSERT_TRUE(out && out->ok());
  EXPECT_TRUE(out->value().is_null());

  ASSERT_TRUE(tc_test::eventually([&] { return std::filesystem::exists(pid_file); }, 5s));
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  char running = proc_state(pid);
  EXPECT_NE(running, 0);
  EXPECT_NE(running, 'Z');
  // After the program ends nothing of it is left, not even a zombie.
  EXPECT_TRUE(tc_test::eventually([&] { return proc_state(pid) == 0; }, 5s)) << "state " << proc_state(pid);
}

TEST(PermissionCommands, AnswerTheCaptureSeamAndOnlyRequestAsks) {
  tc_test::FakeCapture fake;
  trellicast::Dispatcher d;
  trellicast::register_permission_commands(d, SettingsOpener{"/bin/true", {}}, tc_test::FakeCapture::api());
  struct Case {
    const char* command;
    bool granted;
    int requests;  // how often the asking function ran (it may show a prompt)
  } cases[] = {
      {"check_screen_permission", false, 0},
      {"check_screen_permission", true, 0},
      {"request_screen_permission", false, 1},
      {"request_screen_permission", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.granted ? " granted" : " denied"));
    tc_test::FakeCapture fresh;
    fresh.screen_permission(c.granted);
    auto out = call(d, c.command);
    ASSERT_TRUE(out && out->ok());
    EXPECT_EQ(out->value(), nlohmann::json(c.granted));
    EXPECT_EQ(fresh.permission_requests(), c.requests);
  }

  auto out = call(d, "open_screen_recording_settings");
  ASSERT_TRUE(out && out->ok());
  EXPECT_TRUE(out->value().is_null());

  trellicast::Dispatcher failing;
  trellicast::register_permission_commands(failing, SettingsOpener{"/nonexistent/opener", {}},
                                           tc_test::FakeCapture::api());
  out = call(failing, "open_screen_recording_settings");
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->ok());
  EXPECT_EQ(out->error().render(), "open failed: No such file or directory (os error 2)");
}

}  // namespace
