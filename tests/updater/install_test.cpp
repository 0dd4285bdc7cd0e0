// Unpacking packages and swapping them in: hostile archives are refused
// without writing outside the staging folder, and a failure at any step leaves
// the installed version runnable.

#include "updater/install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "fixtures.h"

namespace trellicast::updater {
namespace {

using tc_test::updater::Member;
namespace fs = std::filesystem;

// Sets up a scratch tree with version 0.2.7 installed at apps/trellicast and runs packages through
// StagingDir::create_beside and install_package against it. The tests write archives with
// package(), install them with install(), and judge the outcome by executing the bundle and
// listing the apps folder, where a leftover staging folder would show up as an extra entry.
// InstallHooks injects an error before a chosen step or turns off the atomic exchange, so both
// ways of swapping are exercised. The cleanup of stale staging folders and the read-only folder
// are tested on create_beside directly.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(tmp_.path());
    bundle_ = root_ / "apps" / "trellicast";
    tc_test::updater::make_installed_bundle(bundle_, "0.2.7");
  }
  fs::path package(const std::vector<Member>& members) {
    // The counter gives the archives of one test separate names (pkg0.tar.gz, pkg1.tar.gz). They
    // lie in root_, not in apps, so they do not disturb the folder listings.
    fs::path p = root_ / ("pkg" + std::to_string(n_++) + ".tar.gz");
    tc_test::updater::write_tar_gz(p, members);
    return p;
  }
  Status install(const fs::path& pkg, const InstallHooks& hooks = {}) {
    // The staging folder object is local to this call, so it is already destroyed when a test
    // lists the apps folder.
    auto staging = StagingDir::create_beside(bundle_);
    if (!staging) return staging.take_error();
    return install_package(pkg, *staging, bundle_, hooks);
  }
  // The bundle still runs its old version, and nothing was left beside it.
  void expect_untouched() {
    EXPECT_EQ(tc_test::updater::run_bundle(bundle_), "0.2.7");
    EXPECT_EQ(tc_test::updater::entries_of(bundle_.parent_path()), std::vector<std::string>{"trellicast"});
    // Hostile members that try to write outside use the name `escaped`; these are two places where
    // a climb out of the staging folder would land.
    EXPECT_FALSE(fs::exists(root_ / "escaped"));
    EXPECT_FALSE(fs::exists(root_ / "apps" / "escaped"));
  }

  tc_test::TempDir tmp_;
  fs::path root_, bundle_;
  int n_ = 0;
};

TEST_F(Install, SwapsInTheNewBundle) {
  // Both rounds work on the same bundle: the first takes 0.2.7 to 0.3.0, the second 0.3.0 to
  // 0.3.1. With equal versions, a second swap that did nothing would pass.
  for (bool two_renames : {false, true}) {
    SCOPED_TRACE(two_renames ? "two renames" : "atomic exchange");
    std::string version = two_renames ? "0.3.1" : "0.3.0";
    auto members = tc_test::updater::bundle_members(version);
    members.push_back({"trellicast/lib/", Member::kDir, "", 0755});
    members.push_back({"trellicast/lib/libq.so.6", Member::kFile, "ELF", 0755});
    // A symlink target is relative to the link's own folder, while the hard link below names its
    // target from the archive root. Reading through both afterwards shows that each was resolved
    // in its own way.
    members.push_back({"trellicast/lib/libq.so", Member::kSymlink, "libq.so.6"});
    members.push_back({"trellicast/share/copy.txt", Member::kHardlink, "trellicast/share/version.txt"});
    members.push_back({"trellicast/setuid-tool", Member::kFile, "x", 06777});
    InstallHooks hooks;
    hooks.no_atomic_exchange = two_renames;
    auto st = install(package(members), hooks);
    ASSERT_TRUE(st.ok()) << st.error().render();
    EXPECT_EQ(tc_test::updater::run_bundle(bundle_), version);
    EXPECT_EQ(tc_test::updater::read_file(bundle_ / "lib" / "libq.so"), "ELF");
    EXPECT_EQ(tc_test::updater::read_file(bundle_ / "share" / "copy.txt"), version + "\n");
    // The member was packed as 06777. The exact comparison with 0755 shows that the setuid and
    // setgid bits and write access for group and others were all removed.
    EXPECT_EQ(fs::status(bundle_ / "setuid-tool").permissions(), fs::perms(0755));
    EXPECT_EQ(tc_test::updater::entries_of(bundle_.parent_path()), std::vector<std::string>{"trellicast"});
  }
}

TEST_F(Install, RefusesHostileOrBrokenPackages) {
  // Appends the bad member to a complete bundle, so that the added member is what gets the package
  // refused.
  auto with = [](std::vector<Member> extra) {
    auto m = tc_test::updater::bundle_members("6.6.6");
    m.insert(m.end(), extra.begin(), extra.end());
    return m;
  };
  // In the case of a link through a link, `here` points from share to the bundle folder. By text,
  // share/here/../escaped is share/escaped; followed on disk, the `..` starts from the bundle
  // folder and ends beside it.
  struct Case {
    const char* name;
    std::vector<Member> members;
    const char* fragment;
  } cases[] = {
      {"dot-dot member", with({{"trellicast/../../escaped", Member::kFile, "x"}}), "leaves its folder"},
      {"absolute member", with({{(root_ / "escaped").string(), Member::kFile, "x"}}), "absolute path"},
      {"absolute link", with({{"trellicast/etc", Member::kSymlink, "/etc"}}), "points outside"},
      {"escaping link", with({{"trellicast/up", Member::kSymlink, "../../.."}}), "points outside"},
      {"link beside the bundle", with({{"trellicast/up", Member::kSymlink, "../escaped"}}), "points outside"},
      // Each link looks harmless by name; together they climb out.
      {"link through a link",
       with({{"trellicast/share/here", Member::kSymlink, ".."},
             {"trellicast/share/out", Member::kSymlink, "here/../escaped"}}),
       "points outside"},
      {"write through a link",
       with({{"trellicast/share/up", Member::kSymlink, "../.."},
             {"trellicast/share/up/escaped", Member::kFile, "x"}}),
       ""},
      {"hard link out", with({{"trellicast/pw", Member::kHardlink, "../etc/passwd"}}), "leaves its folder"},
      {"fifo", with({{"trellicast/pipe", Member::kFifo, ""}}), "special file"},
      {"no executable",
       {{"trellicast/", Member::kDir, "", 0755}, {"trellicast/bundle-type", Member::kFile, "tarball"}},
       "no executable"},
      {"not a bundle",
       {{"trellicast/", Member::kDir, "", 0755},
        {"trellicast/trellicast", Member::kFile, "#!/bin/sh\n", 0755}},
       "not a `tarball` bundle"},
      {"two folders",
       [] {
         auto m = tc_test::updater::bundle_members("6.6.6", "a");
         auto b = tc_test::updater::bundle_members("6.6.6", "b");
         m.insert(m.end(), b.begin(), b.end());
         return m;
       }(),
       "exactly one application folder"},
      {"empty", {}, "empty"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = install(package(c.members));
    // Stopping at the first accepted package matters, because the later cases expect the bundle
    // still to be at 0.2.7.
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().render().find(c.fragment), std::string::npos) << st.error().render();
    expect_untouched();
  }
}

TEST_F(Install, RefusesWhatIsNotAnArchive) {
  fs::path junk = root_ / "junk.tar.gz";
  tc_test::updater::write_file(junk, "this is no archive");
  fs::path truncated = root_ / "truncated.tar.gz";
  std::string whole = tc_test::updater::read_file(package(tc_test::updater::bundle_members("6.6.6")));
  // Half of a valid package starts like a real archive and fails only partway through reading,
  // while the junk file is wrong from its first byte.
  tc_test::updater::write_file(truncated, whole.substr(0, whole.size() / 2));
  for (auto& p : {junk, truncated}) {
    auto st = install(p);
    ASSERT_FALSE(st.ok()) << p;
    expect_untouched();
  }
}

TEST_F(Install, AFaultAtAnyStepLeavesTheOldVersion) {
  auto pkg = package(tc_test::updater::bundle_members("0.3.0"));
  // Each step is paired with the swap mode that reaches it; in the wrong mode the hook would not
  // fire and the install would succeed. A folder cannot be renamed over a non-empty one, so at
  // kMoveNewIn the old bundle has already left its place, and the case passes only if it is put
  // back.
  struct Case {
    InstallStep step;
    bool two_renames;
  } cases[] = {{InstallStep::kUnpack, false},
               {InstallStep::kExchange, false},
               {InstallStep::kMoveOldAside, true},
               {InstallStep::kMoveNewIn, true}};
  for (auto c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    InstallHooks hooks;
    hooks.no_atomic_exchange = c.two_renames;
    // An error returned here stands for a failure of the step about to run. The exact match on the
    // message below also requires that it reaches the caller unaltered.
    hooks.before = [&](InstallStep s) -> Status {
      if (s == c.step) return Error("injected fault");
      return {};
    };
    auto st = install(pkg, hooks);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().render(), "injected fault");
    expect_untouched();
  }
  // Failing to clear away the old version does not undo a finished install.
  InstallHooks hooks;
  hooks.before = [](InstallStep s) -> Status {
    if (s == InstallStep::kRemoveOld) return Error("injected fault");
    return {};
  };
  ASSERT_TRUE(install(pkg, hooks).ok());
  EXPECT_EQ(tc_test::updater::run_bundle(bundle_), "0.3.0");
}

TEST_F(Install, StagingLeftByAnInterruptedUpdateIsRemovedOnceStale) {
  const fs::path apps = bundle_.parent_path();
  // The age limit itself is not fixed here: the test only needs it to lie between the age of a
  // folder just made and two hours.
  const auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  auto folder = [&](const std::string& name, bool old) {
    fs::create_directories(apps / name / "unpacked");
    std::ofstream(apps / name / "unpacked" / "f") << "x";
    // The time is set last, because creating `unpacked` inside the folder resets the folder's
    // modification time to now.
    if (old) fs::last_write_time(apps / name, two_hours_ago);
  };
  folder(".trellicast-update-abc123", true);   // a crashed update: goes
  folder(".trellicast-update-def456", false);  // another instance still updating: stays
  folder(".trellicast-update-toolong", true);  // not our pattern: stays
  folder(".trellicast-updates", true);
  folder("other-update-abc123", true);
  fs::create_directories(root_ / "elsewhere");
  std::ofstream(root_ / "elsewhere" / "keep") << "x";
  // The name fits the pattern, but this is a link: cleaning up must neither remove it nor follow
  // it and delete `keep`.
  fs::create_directory_symlink(root_ / "elsewhere", apps / ".trellicast-update-lnk123");
  std::ofstream(apps / ".trellicast-update-fil123") << "a file, not a staging folder";
  // Aged like the crashed update's folder, so its age cannot be what spares it.
  fs::last_write_time(apps / ".trellicast-update-fil123", two_hours_ago);

  // The cleanup happens inside this call, before any package is involved.
  auto staging = StagingDir::create_beside(bundle_);
  ASSERT_TRUE(staging.ok()) << staging.error().render();

  std::vector<std::string> left = tc_test::updater::entries_of(apps);
  std::vector<std::string> want = {".trellicast-update-def456", ".trellicast-update-fil123",
                                   ".trellicast-update-lnk123", ".trellicast-update-toolong",
                                   ".trellicast-updates", "other-update-abc123", "trellicast",
                                   staging->path().filename().string()};
  // The new staging folder is still alive and has a generated name, so its place in the list is
  // known only after sorting.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "keep"));
  EXPECT_EQ(tc_test::updater::run_bundle(bundle_), "0.2.7");
}

TEST_F(Install, FailsCleanlyWhereTheBundleFolderIsReadOnly) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  fs::permissions(bundle_.parent_path(), fs::perms(0555));
  auto staging = StagingDir::create_beside(bundle_);
  // Write access is restored before the first assertion, since a failing ASSERT leaves the test at
  // once and the temporary tree could then not be deleted.
  fs::permissions(bundle_.parent_path(), fs::perms(0755));
  ASSERT_FALSE(staging.ok());
  EXPECT_NE(staging.error().render().find("Permission denied (os error 13)"), std::string::npos);
}

}  // namespace
}  // namespace trellicast::updater
