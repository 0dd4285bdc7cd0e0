#include "commands/permission.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"

using trellicast::SettingsOpener;

namespace {

TEST(OpenSettings, OnlyAFailureToStartIsAnError) {
  auto missing = trellicast::open_settings({"/nonexistent/settings-opener", {"privacy"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().render(), "open failed: No such file or directory (os error 2)");

  EXPECT_TRUE(trellicast::open_settings({"/bin/false", {}}).ok()) << "a non-zero exit still counts as success";

  // The one argument reaches the program, and the call waits for it to end.
  tc_test::TempDir tmp;
  std::string marker = tmp.path() + "/opened";
  ASSERT_TRUE(trellicast::open_settings({"/bin/sh", {"-c", "sleep 0.2; echo \"$0\" > " + marker, "privacy"}}).ok());
  ASSERT_TRUE(std::filesystem::exists(marker));
}

TEST(PermissionCommands, AnswerBooleansAndNull) {
  trellicast::Dispatcher d;
  trellicast::register_permission_commands(d, SettingsOpener{"/bin/true", {}});
  for (const char* name : {"check_screen_permission", "request_screen_permission"}) {
    std::optional<trellicast::CommandResult> out;
    ASSERT_TRUE(d.dispatch(name, nlohmann::json::object(), [&](trellicast::CommandResult r) { out.emplace(std::move(r)); }));
    d.wait_idle();  // the request runs off the caller's thread
    ASSERT_TRUE(out.has_value()) << name;
    ASSERT_TRUE(out->ok()) << name;
    EXPECT_TRUE(out->value().is_boolean()) << name;
  }
  std::optional<trellicast::CommandResult> out;
  ASSERT_TRUE(d.dispatch("open_screen_recording_settings", nullptr, [&](trellicast::CommandResult r) { out.emplace(std::move(r)); }));
  ASSERT_TRUE(out->ok());
  EXPECT_TRUE(out->value().is_null());

  trellicast::Dispatcher failing;
  trellicast::register_permission_commands(failing, SettingsOpener{"/nonexistent/opener", {}});
  failing.dispatch("open_screen_recording_settings", {}, [&](trellicast::CommandResult r) { out.emplace(std::move(r)); });
  ASSERT_FALSE(out->ok());
  EXPECT_EQ(out->error().render(), "open failed: No such file or directory (os error 2)");
}

}  // namespace
