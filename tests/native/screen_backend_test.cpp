// The run-time choice of the screen backend, and the kept restore token of the portal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "restore_token.h"
#include "screen_backend.h"
#include "support/process.h"
#include "support/xvfb.h"

namespace {

using trellicast::native::Backend;

// One row of inputs for choose_backend; a null pointer stands for a variable that is not set.
struct ChoiceCase {
  const char* override_value;
  const char* session_type;
  const char* wayland_display;
  Backend want;
};

// A recognised override decides first, even against the session. Without one, either a "wayland"
// session type or a named Wayland display is enough for the portal, and X11 is what remains.
TEST(ScreenBackend, WaylandSessionsGetThePortalAndTheOverrideWins) {
  const ChoiceCase cases[] = {
      {nullptr, "wayland", "wayland-0", Backend::kPortal},
      {nullptr, "wayland", nullptr, Backend::kPortal},
      {nullptr, nullptr, "wayland-1", Backend::kPortal},
      {nullptr, "x11", "wayland-1", Backend::kPortal},  // a Wayland display is reachable
      {nullptr, "x11", nullptr, Backend::kX11},
      {nullptr, "tty", "", Backend::kX11},
      {nullptr, nullptr, nullptr, Backend::kX11},
      {"x11", "wayland", "wayland-0", Backend::kX11},
      {"portal", "x11", nullptr, Backend::kPortal},
      {"pipewire", "x11", nullptr, Backend::kX11},  // unknown values are ignored
      {"", "wayland", nullptr, Backend::kPortal},
  };
  for (const ChoiceCase& c : cases) {
    auto got = trellicast::native::choose_backend(c.override_value, c.session_type, c.wayland_display);
    // The dash replaces null pointers, which must not be streamed as C strings.
    EXPECT_EQ(got.backend, c.want) << (c.override_value ? c.override_value : "-") << " "
                                   << (c.session_type ? c.session_type : "-") << " "
                                   << (c.wayland_display ? c.wayland_display : "-") << ": " << got.reason;
  }
  // Falling back is not enough: the reason must also say that the unknown override was passed
  // over.
  EXPECT_NE(trellicast::native::choose_backend("pipewire", nullptr, nullptr).reason.find("ignored"),
            std::string::npos);
}

class RestoreToken : public ::testing::Test {
 protected:
  // Declared before data_, whose initialiser reads its path; members are destroyed in reverse, so
  // the folder outlives the environment override.
  tc_test::TempDir home_;
  tc_test::ScopedEnv data_{"XDG_DATA_HOME", home_.path() + "/data"};
  std::string folder() const { return home_.path() + "/data/" TC_APP_IDENTIFIER; }
};

// The test makes no folder itself, so the first save has to create it, with owner-only access like
// the file's.
TEST_F(RestoreToken, KeptOwnerOnlyAndReplacedWhole) {
  EXPECT_FALSE(trellicast::native::load_restore_token().has_value());
  std::string error;
  ASSERT_TRUE(trellicast::native::save_restore_token("603be28e-4946-4b41-b173-02b3e3576b47", &error)) << error;
  EXPECT_EQ(trellicast::native::restore_token_path(), folder() + "/screencast-restore-token");
  struct stat st{};
  ASSERT_EQ(::stat(trellicast::native::restore_token_path().c_str(), &st), 0);
  // The mask strips the file type bits that st_mode also holds, leaving just the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(trellicast::native::load_restore_token().value_or(""), "603be28e-4946-4b41-b173-02b3e3576b47");

  // The second token is much shorter than the first, so leftover bytes from an overwrite in place
  // would show up in the comparison.
  ASSERT_TRUE(trellicast::native::save_restore_token("b1c2", &error)) << error;
  EXPECT_EQ(trellicast::native::load_restore_token().value_or(""), "b1c2");
  // Only the token file: no temporary left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), std::filesystem::directory_iterator()), 1);

  trellicast::native::clear_restore_token();
  EXPECT_FALSE(trellicast::native::load_restore_token().has_value());
}

// The file exists in each case here, so a refusal comes from its content and not from a missing
// file.
TEST_F(RestoreToken, ContentThatIsNoTokenIsNotUsed) {
  const char* bad[] = {"", "\n", "has space", "semi;colon", "../../etc", "x\ny"};
  // Nothing is saved in this test and ofstream does not create directories.
  std::filesystem::create_directories(folder());
  for (const char* content : bad) {
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the load; opening it also truncates the previous case.
    std::ofstream(folder() + "/screencast-restore-token") << content;
    EXPECT_FALSE(trellicast::native::load_restore_token().has_value()) << content;
  }
  // A single repeated letter, without spaces or punctuation, leaves the length of 200 as the
  // ground for refusal.
  std::ofstream(folder() + "/screencast-restore-token") << std::string(200, 'a');
  EXPECT_FALSE(trellicast::native::load_restore_token().has_value()) << "too long";
}

}  // namespace
