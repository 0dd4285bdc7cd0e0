/*
 * Checks KvStore, which keeps each string value in a text file of its own inside a kv folder,
 * against real temporary folders. Fixture tests call one store guarded by one PoisonMutex and then
 * look at the disk directly, so file names, bytes and permissions are checked along with the
 * answers. A write is expected to fill a temporary file, flush it and rename it over the value;
 * tests cut in at those steps with refused flushes, held file locks, threads and killed child
 * processes. Values that announce their own length let a reader spot damage without knowing which
 * writer came last. The last tests cover the path helpers and the kv commands on a Dispatcher.
 */
#include "commands/kv_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "common/unique_fd.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace fs = std::filesystem;
using trellicast::Error;
using trellicast::KvStore;
using trellicast::PoisonMutex;
using trellicast::Result;
using trellicast::Status;

namespace {

// A file that is missing or empty reads as "", so a check for an empty value has to look at the
// file itself as well.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The parent folder must already exist. The stream closes on return, so the next statement sees
// the bytes on disk.
void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  // Links, FIFOs and folders are listed under their own names and not followed, and the order is
  // unspecified until the sort below.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A value that says how long it is ("<len>:" then len copies of one letter),
// so a torn or mixed one shows.
std::string self_checking_value(size_t len, char fill) { return std::to_string(len) + ":" + std::string(len, fill); }
::testing::AssertionResult is_whole(const std::string& s) {
  // For "3:aaa" the colon is at 1, the announced length is 3 and 5 - 1 - 1 = 3 bytes follow, so it
  // passes. An empty string has no colon and fails as torn.
  size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0) return ::testing::AssertionFailure() << "torn value of size " << s.size();
  size_t len = std::stoul(s.substr(0, colon));
  if (s.size() - colon - 1 != len) return ::testing::AssertionFailure() << "torn value: " << len << " announced, " << s.size() - colon - 1 << " there";
  // The first byte after the colon sets the letter that the rest must match: "3:aab" has the right
  // length but fails here. A length of 0 skips this, because "0:" has no letter to compare with.
  if (len > 0 && s.find_first_not_of(s[colon + 1], colon + 1) != std::string::npos)
    return ::testing::AssertionFailure() << "mixed value of size " << s.size();
  return ::testing::AssertionSuccess();
}

// Member order matters: the paths derive from tmp, and the store refers to the lock, so both are
// built before it and destroyed after it. The app and kv folders are not created here; tests rely
// on the store to make them.
class KvStoreTest : public ::testing::Test {
 protected:
  tc_test::TempDir tmp;
  fs::path app = fs::path(tmp.path()) / "app.example.test";
  fs::path kv = app / "kv";
  PoisonMutex lock;
  KvStore store{[this]() -> Result<std::string> { return app.string(); }, lock};

  std::string err(const Error& e) { return e.render(); }
};

// Each character outside letters, digits, "-", "_" and "." becomes one underscore, counted by
// character and not by byte, and ".txt" is appended. In "../outside" the slash is replaced while
// the dots stay, which leaves a plain name and no way up.
TEST_F(KvStoreTest, FileNameRuleMapsKeysInsideTheStoreFolder) {
  struct Case {
    std::string key, file;
  } cases[] = {
      {"user/session", "user_session.txt"},
      {"\xC3\xA9", "_.txt"},                    // é: one character, one "_"
      {"\xF0\x9F\x98\x80-x", "_-x.txt"},        // a four-byte character
      {"../outside", ".._outside.txt"},
      {"x y", "x_y.txt"},
      {"", ".txt"},
      {"a.b", "a.b.txt"},
      {"Az09-_.", "Az09-_..txt"},
      {"tab\there", "tab_here.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto path = store.path(c.key);
    ASSERT_TRUE(path.ok()) << path.error().render();
    EXPECT_EQ(*path, (kv / c.file).string());
    // Writing through the same key ties path() to set(): the file that one names must be the file
    // that the other fills.
    ASSERT_TRUE(store.set(c.key, "value of " + c.key).ok());
    EXPECT_EQ(slurp(kv / c.file), "value of " + c.key);  // exact bytes, no newline
  }
  // This is where kv/../outside.txt would land if the slash survived.
  EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "app.example.test" / "outside.txt"));
  EXPECT_FALSE(fs::exists(app / ".._outside.txt"));
}

// "x y", "x_y" and "x/y" all map to x_y.txt, so they are one entry: a write or removal through one
// spelling shows through the others.
TEST_F(KvStoreTest, ReadWriteRemoveRoundTrips) {
  ASSERT_TRUE(store.set("x y", "first").ok());
  auto v = store.get("x_y");  // shares the file of "x y"
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->value_or("<absent>"), "first");

  ASSERT_TRUE(store.set("x/y", "second").ok());
  EXPECT_EQ(store.get("x y")->value_or("<absent>"), "second");

  ASSERT_TRUE(store.set("empty", "").ok());
  EXPECT_TRUE(fs::exists(kv / "empty.txt"));
  EXPECT_EQ(fs::file_size(kv / "empty.txt"), 0u);
  // The Result tells whether the read worked, and the optional inside it whether the key has a
  // value. An empty file must give a present, empty string.
  auto empty = store.get("empty");
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->has_value()) << "an empty value is a value, not absent";
  EXPECT_EQ(**empty, "");

  std::string big(3 << 20, 'z');  // no size limit of its own
  ASSERT_TRUE(store.set("big", big).ok());
  EXPECT_EQ(store.get("big")->value_or(""), big);

  ASSERT_TRUE(store.remove("x_y").ok());
  EXPECT_FALSE(store.get("x y")->has_value());
  EXPECT_EQ(names_in(kv), (std::vector<std::string>{"big.txt", "empty.txt"})) << "no temporary file stays";
}

TEST_F(KvStoreTest, NeverWrittenKeyIsAbsentAndStillCreatesTheFolder) {
  ASSERT_FALSE(fs::exists(kv));
  auto v = store.get("nobody");
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v->has_value());
  EXPECT_TRUE(fs::is_directory(kv));

  // With the app folder gone too, remove() has to create both levels again, and a missing value
  // file still counts as success.
  fs::remove_all(app);
  EXPECT_TRUE(store.remove("nobody").ok());
  EXPECT_TRUE(fs::is_directory(kv));
}

// Temporary files that interrupted writes left (auth tokens, every one) are
// invisible to reads, and the next write of any key removes them; what is not
// such a file, or is one a writer still holds, stays.
TEST_F(KvStoreTest, NextWriteRemovesTemporaryFilesOfInterruptedWrites) {
  // Names taken as temporary end in ".tmp", or in ".tmp." plus six letters or digits. The part
  // before that may be empty, and it need not belong to the key being written.
  fs::create_directories(kv);
  const std::vector<std::string> stale = {"session.tmp",         // an older version's fixed name
                                          "session.tmp.Ab3xQ9",  // a writer killed mid-way
                                          "other_key.tmp.zz09AZ", ".tmp.q1w2e3"};
  for (const auto& name : stale) spit(kv / name, "half a wri");
  fs::path outside = fs::path(tmp.path()) / "outside.txt";
  spit(outside, "not the store's");
  // The link has a matching name but is not a regular file. Both the link and the file it points
  // to must survive.
  fs::create_symlink(outside, kv / "link.tmp.AAAAAA");
  fs::create_directory(kv / "dir.tmp.BBBBBB");
  // Opening a FIFO for reading normally blocks until a writer appears, so a sweep that opened it
  // that way would never return.
  ASSERT_EQ(::mkfifo((kv / "fifo.tmp.CCCCCC").c_str(), 0600), 0);  // must not hang the sweep
  // Each name misses the pattern in one way: a three-character ending, twice; a space, which the
  // key rule would have turned into an underscore; and a further ".txt" after the six characters.
  const std::vector<std::string> not_temps = {"notes.tmp.bak", "x.tmp.abc", "a b.tmp", "x.tmp.abcdef.txt"};
  for (const auto& name : not_temps) spit(kv / name, "someone's");
  // A writer at work (in another process, or with a lock of its own here)
  // holds an flock on its file until the rename.
  spit(kv / "busy.tmp.Busy01", "being written");
  // An flock belongs to the open file description, so another open of the same file conflicts with
  // it even inside this process. That lets one descriptor stand in for a writer elsewhere, and
  // read-only access is enough to take the exclusive lock.
  trellicast::UniqueFd busy(::open((kv / "busy.tmp.Busy01").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(busy.get(), LOCK_EX), 0);

  EXPECT_FALSE(store.get("session")->has_value());
  // A single write of "session" must clear the leftovers of the other keys as well.
  ASSERT_TRUE(store.set("session", "whole").ok());
  EXPECT_EQ(store.get("session")->value_or(""), "whole");
  std::vector<std::string> want = not_temps;
  want.insert(want.end(), {"busy.tmp.Busy01", "dir.tmp.BBBBBB", "fifo.tmp.CCCCCC", "link.tmp.AAAAAA", "session.txt"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(kv), want);
  EXPECT_EQ(slurp(outside), "not the store's");

  // Closing the last descriptor drops the flock, just as the kernel does when a process dies, so
  // the next write may take the file.
  busy.reset();  // that writer died without finishing
  ASSERT_TRUE(store.set("session", "again").ok());
  EXPECT_FALSE(fs::exists(kv / "busy.tmp.Busy01"));

  // A store folder reached through a link is not swept.
  fs::remove_all(kv);
  fs::path real = fs::path(tmp.path()) / "real-kv";
  fs::create_directories(real);
  spit(real / "session.tmp.Ab3xQ9", "half a wri");
  fs::create_directory_symlink(real, kv);
  // The write itself must still work through the link; only the cleaning is left out.
  ASSERT_TRUE(store.set("session", "through a link").ok());
  EXPECT_TRUE(fs::exists(real / "session.tmp.Ab3xQ9"));
}

// Stores with locks of their own (as two copies of the app have) writing into
// one folder at once: each one's sweep leaves the other's file in progress alone.
TEST_F(KvStoreTest, SweepsNeverTakeAFileFromUnderARunningWrite) {
  // A second lock means the two stores do not exclude each other in memory, so only the locks on
  // the files keep one sweep off the other's temporary file.
  PoisonMutex other_lock;
  KvStore other{[this]() -> Result<std::string> { return app.string(); }, other_lock};
  std::atomic<int> failed{0};
  std::string example;
  std::mutex example_mu;
  auto writer = [&](const KvStore& s, std::string key) {
    for (int i = 0; i < 300; ++i) {
      Status st = s.set(key, self_checking_value(2000, 'a' + i % 26));
      if (!st.ok()) {
        ++failed;
        // Both threads may fail at once, so the message needs the mutex while the counter is
        // atomic. The main thread reads the message after both joins and needs no lock.
        std::lock_guard g(example_mu);
        example = st.error().render();
      }
    }
  };
  std::thread a(writer, std::cref(store), "auth/session"), b(writer, std::cref(other), "auth/other");
  a.join();
  b.join();
  EXPECT_EQ(failed.load(), 0) << example;
  // The keys map to different files, so both values must be there, with no temporary file beside
  // them.
  EXPECT_EQ(names_in(kv), (std::vector<std::string>{"auth_other.txt", "auth_session.txt"}));
}

// Flushes that fail: the temporary file's before the rename is a failed write
// (the old value stays); the folder's after it is not (the value is in place),
// only a warning.
int fsync_refusing(int fd, bool folders) {
  // Fails with EIO when the descriptor is of the chosen kind, folder or not, and passes the rest
  // on to the real fsync. Setting errno matters because the error text is built from it.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) == folders) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}
// The store's flush hook takes nothing but a descriptor, so the choice of kind is fixed in these
// two plain functions.
int fsync_refusing_folders(int fd) { return fsync_refusing(fd, true); }
int fsync_refusing_files(int fd) { return fsync_refusing(fd, false); }

TEST_F(KvStoreTest, OnlyAFlushBeforeTheRenameFailsTheWrite) {
  ASSERT_TRUE(store.set("k", "old").ok());
  {
    tc_test::LogCapture logs;
    KvStore folder_refused{[this]() -> Result<std::string> { return app.string(); }, lock, fsync_refusing_folders};
    Status st = folder_refused.set("k", "new");
    EXPECT_TRUE(st.ok()) << st.error().render();
    EXPECT_EQ(slurp(kv / "k.txt"), "new");
    // Exactly one line may mention kv_set: the flush problem is reported once, although the write
    // answers success.
    auto warned = logs.matching("kv_set");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("fsync " + trellicast::quote_path(kv.string()) + ": Input/output error (os error 5)"),
              std::string::npos)
        << warned[0];
    auto lines = logs.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.level == "warning"; }));
  }
  KvStore file_refused{[this]() -> Result<std::string> { return app.string(); }, lock, fsync_refusing_files};
  Status st = file_refused.set("k", "lost");
  ASSERT_FALSE(st.ok());
  // The temporary name ends in six characters that differ from run to run, so a pattern is matched
  // and not a fixed string.
  EXPECT_THAT(err(st.error()), ::testing::MatchesRegex("fsync \"" + (kv / "k").string() +
                                                        "\\.tmp\\.[A-Za-z0-9]{6}\": Input/output error \\(os error 5\\)"));
  // "new" from the block above is still there, and the failed write has removed its own temporary
  // file.
  EXPECT_EQ(slurp(kv / "k.txt"), "new");
  EXPECT_EQ(names_in(kv), std::vector<std::string>{"k.txt"});
}

// The values are auth tokens: nobody but the user may read them, whatever the
// creation mask, and folders an earlier version left open are closed.
TEST_F(KvStoreTest, OnlyTheUserCanReadTheStore) {
  for (mode_t mask : {mode_t(022), mode_t(0), mode_t(027), mode_t(077)}) {
    SCOPED_TRACE(mask);
    // Starting from nothing makes the store create both folders and the file under each mask. With
    // mask 0, default modes would leave them open to everybody.
    fs::remove_all(app);
    // The mask belongs to the whole process, so it is put back right after the write, before an
    // assertion can leave the test early.
    mode_t old = ::umask(mask);
    Status st = store.set("auth/session", "token");
    ::umask(old);
    ASSERT_TRUE(st.ok()) << st.error().render();
    EXPECT_EQ(fs::status(kv / "auth_session.txt").permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(kv).permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(app).permissions(), fs::perms(0700));
  }

  fs::permissions(app, fs::perms(0755));
  fs::permissions(kv, fs::perms(0777));
  fs::permissions(kv / "auth_session.txt", fs::perms(0666));
  // A read is enough to close both folders. The file's own mode is checked after the next write,
  // which puts a new file in its place.
  ASSERT_TRUE(store.get("auth/session").ok());
  EXPECT_EQ(fs::status(kv).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(app).permissions(), fs::perms(0700));
  ASSERT_TRUE(store.set("auth/session", "refreshed").ok());
  EXPECT_EQ(fs::status(kv / "auth_session.txt").permissions(), fs::perms(0600));

  // A folder reached through a link is somebody's own arrangement: left as it is.
  fs::remove_all(app);
  fs::path elsewhere = fs::path(tmp.path()) / "elsewhere";
  fs::create_directories(elsewhere / "kv");
  fs::permissions(elsewhere, fs::perms(0755));
  fs::create_directory_symlink(elsewhere, app);
  // Here app itself is the link, so the folder behind it must keep 0755 even though the store
  // works inside it.
  ASSERT_TRUE(store.get("k").ok());
  EXPECT_EQ(fs::status(elsewhere).permissions(), fs::perms(0755));
}

TEST_F(KvStoreTest, FailuresAnswerTheStepThatFailed) {
  std::string txt = (kv / "k.txt").string();
  // 300 letters plus ".txt" make 304 bytes, above the 255 that common Linux file systems allow for
  // one name.
  std::string long_key(300, 'n');
  std::string long_txt = (kv / (long_key + ".txt")).string();
  // The file could not be created, so no random ending was chosen and the message shows the
  // literal XXXXXX.
  std::string long_tmp = (kv / (long_key + ".tmp.XXXXXX")).string();

  // Not valid UTF-8.
  fs::create_directories(kv);
  // C3 opens a two-byte UTF-8 character, but 28 is "(" and cannot continue it. The explicit length
  // 4 covers "ok" and those two bytes.
  spit(txt, std::string("ok\xC3\x28", 4));
  auto bad = store.get("k");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(err(bad.error()), "read \"" + txt + "\": stream did not contain valid UTF-8");

  // A name longer than the file system allows, for every operation.
  auto g = store.get(long_key);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(err(g.error()), "read \"" + long_txt + "\": File name too long (os error 36)");
  auto s = store.set(long_key, "v");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(err(s.error()), "create \"" + long_tmp + "\": File name too long (os error 36)");
  auto r = store.remove(long_key);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(err(r.error()), "remove \"" + long_txt + "\": File name too long (os error 36)");

  // The value path is a folder: the read fails, the rename fails and takes
  // its temporary file with it.
  fs::remove(txt);
  // A folder can be opened for reading but not read, and a file cannot be renamed over it; both
  // answer error 21, each under its own step.
  fs::create_directory(txt);
  auto dir_read = store.get("k");
  ASSERT_FALSE(dir_read.ok());
  EXPECT_EQ(err(dir_read.error()), "read \"" + txt + "\": Is a directory (os error 21)");
  auto ren = store.set("k", "new");
  ASSERT_FALSE(ren.ok());
  EXPECT_THAT(err(ren.error()),
              ::testing::MatchesRegex("rename \"" + (kv / "k").string() + "\\.tmp\\.[A-Za-z0-9]{6}\" -> \"" + txt +
                                      "\": Is a directory \\(os error 21\\)"));
  // The k.txt left here is the folder, so the list shows that the temporary file is gone.
  EXPECT_EQ(names_in(kv), std::vector<std::string>{"k.txt"});
  EXPECT_TRUE(fs::is_directory(txt));
}

TEST_F(KvStoreTest, StoreFolderThatCannotBeCreatedFailsEveryOperation) {
  fs::create_directories(app);
  // The plain file takes the folder's name, so mkdir answers EEXIST, and get, set and remove must
  // all pass on that same message.
  spit(kv, "a plain file where the folder belongs");
  const std::string want = "mkdir kv: File exists (os error 17)";
  auto g = store.get("k");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(err(g.error()), want);
  auto s = store.set("k", "v");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(err(s.error()), want);
  auto r = store.remove("k");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(err(r.error()), want);
}

TEST_F(KvStoreTest, ResolverFailureIsReportedAsAppDataDir) {
  // The resolver's error must come back with "app_data_dir: " in front, which tells it apart from
  // a failure inside the store folder.
  KvStore broken([]() -> Result<std::string> { return Error("no home"); }, lock);
  auto g = broken.get("k");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(err(g.error()), "app_data_dir: no home");
}

TEST_F(KvStoreTest, BrokenLockStaysBrokenAndTouchesNoFile) {
  ASSERT_TRUE(store.set("k", "kept").ok());
  try {
    auto guard = lock.lock();
    ASSERT_TRUE(guard.ok());
    // The exception unwinds through the live guard, and that is what marks the lock as poisoned; a
    // normal release would not do so.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(lock.poisoned());
  const std::string want = "kv lock poisoned: poisoned lock: another task failed inside";
  // The second round shows that a refused call does not clear the mark.
  for (int round = 0; round < 2; ++round) {
    auto g = store.get("k");
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(err(g.error()), want);
    auto s = store.set("k", "lost");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(err(s.error()), want);
    auto r = store.remove("k");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(err(r.error()), want);
  }
  EXPECT_EQ(slurp(kv / "k.txt"), "kept");
  EXPECT_FALSE(fs::exists(kv / "k.tmp"));
}

TEST_F(KvStoreTest, ConcurrentCallersSeeWholeValues) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The length tells the writer: thread 0 writes 1000 times "a", thread 1 writes 1100 times
      // "b", up to 1300 times "d".
      std::string mine(1000 + t * 100, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) {
        if (!store.set("shared", mine).ok()) ++bad;
        auto v = store.get("shared");
        if (!v.ok() || !v->has_value()) {
          ++bad;
          continue;
        }
        const std::string& s = **v;
        // Another thread may have written last, so the value is held against the length its own
        // first letter implies, not against mine. 1100 bytes starting with "b" must be "b"
        // throughout. An empty value fails too, as its size cannot match.
        if (s.size() != 1000 + static_cast<size_t>(s[0] - 'a') * 100 ||
            s.find_first_not_of(s[0]) != std::string::npos) {
          ++bad;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(KvPaths, QuotingAndDataFolder) {
  EXPECT_EQ(trellicast::quote_path("/a/b c"), "\"/a/b c\"");
  EXPECT_EQ(trellicast::quote_path("q\"b\\n\nt\tc\x01"), "\"q\\\"b\\\\n\\nt\\tc\\u{1}\"");
  EXPECT_EQ(trellicast::quote_path("/h/\xC3\xA9"), "\"/h/\xC3\xA9\"");

  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  // Copied before the variable is changed, because setenv may invalidate the pointer that getenv
  // returned.
  std::string saved = old_xdg ? old_xdg : "";
  ::setenv("XDG_DATA_HOME", "/data/x/", 1);
  // The trailing slash of "/data/x/" must not be doubled in the result.
  EXPECT_EQ(trellicast::xdg_app_data_dir("app.corvel.trellicast").value(), "/data/x/app.corvel.trellicast");
  ::setenv("XDG_DATA_HOME", "relative", 1);  // ignored, as XDG says
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(trellicast::xdg_app_data_dir("id").value(), "/home/u/.local/share/id");
  // An id that climbs out of the data folder is refused outright, unlike a key, whose slash is
  // replaced.
  EXPECT_FALSE(trellicast::xdg_app_data_dir("../id").ok());
  if (old_xdg) ::setenv("XDG_DATA_HOME", saved.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
}

TEST(KvCommands, ArgumentsAreCheckedBeforeAnythingIsWritten) {
  tc_test::TempDir tmp;
  trellicast::Dispatcher d;
  trellicast::register_kv_commands(d, tmp.path());
  // The callback must have run by the time dispatch returns, because the answer is unwrapped at
  // once.
  auto call = [&](std::string name, nlohmann::json args) {
    std::optional<trellicast::CommandResult> out;
    EXPECT_TRUE(d.dispatch(name, args, [&](trellicast::CommandResult r) { out.emplace(std::move(r)); }));
    return std::move(*out);
  };
  auto numeric = call("kv_set", {{"key", "k"}, {"value", 5}});
  ASSERT_FALSE(numeric.ok());
  EXPECT_NE(numeric.error().render().find("`value`"), std::string::npos);
  EXPECT_NE(numeric.error().render().find("kv_set"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "kv" / "k.txt"));

  auto missing = call("kv_get", {{"key", "k"}});
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->is_null());
  // An argument the command does not know is ignored, while one of the wrong type stops it before
  // the file is touched.
  ASSERT_TRUE(call("kv_set", {{"key", "k"}, {"value", "v"}, {"extra", 1}}).ok());
  EXPECT_EQ(call("kv_get", {{"key", "k"}}).value(), "v");
  EXPECT_TRUE(call("kv_remove", {{"key", "k"}}).value().is_null());
  // Removing a key that is already gone answers null as well, so the command can be repeated.
  EXPECT_TRUE(call("kv_remove", {{"key", "k"}}).value().is_null());
  // Command names are case-sensitive, and dispatch returns false for one that is not registered.
  EXPECT_FALSE(d.dispatch("KV_GET", {{"key", "k"}}, [](trellicast::CommandResult) {}));
}

// A writer killed at a random moment never leaves a torn or empty value:
// each value carries its own length and a fill character to check against.
TEST(KvCrashSafety, SigkillDuringWritesNeverTearsAValue) {
  tc_test::TempDir tmp;
  std::string dir = tmp.path();
  // A fixed seed repeats the same series of delays on each run, though where a kill lands still
  // depends on scheduling.
  std::mt19937 rng(12345);
  int checked = 0;
  for (int round = 0; round < 30; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      PoisonMutex lock;
      KvStore child([dir]() -> Result<std::string> { return dir; }, lock);
      for (unsigned i = 0;; ++i) {
        // Steps through lengths from 1 to 200000 in a scattered order: in round 0, i = 0 gives 1,
        // i = 1 gives 7920 and i = 26 wraps to 5895. Neighbouring values differ in both length and
        // letter.
        size_t len = 1 + (i * 7919u + static_cast<unsigned>(round) * 104729u) % 200000u;
        std::string v = self_checking_value(len, static_cast<char>('a' + i % 26));
        // _exit leaves the forked copy at once, without running the exit handlers it inherited
        // from the test program. The status shows up in the parent's WIFSIGNALED check.
        if (!child.set("auth/session", v).ok()) _exit(3);
        if (i == 0) {
          (void)!write(ready[1], "r", 1);  // the kill lands after at least one whole write
          close(ready[1]);
        }
      }
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read below
    // return 0 instead of blocking for good.
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    // The kill comes up to 20 ms after the first whole write, so it can hit any stage of a later
    // one.
    std::uniform_int_distribution<int> wait_us(0, 20000);
    usleep(static_cast<useconds_t>(wait_us(rng)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on its own, status " << status;

    // The reader needs a lock of its own; the child's lived in the child's memory and died with
    // it. The folder is kept between rounds, so later rounds also start among whatever earlier
    // kills left behind.
    PoisonMutex lock;
    KvStore reader([dir]() -> Result<std::string> { return dir; }, lock);
    auto v = reader.get("auth/session");
    ASSERT_TRUE(v.ok()) << v.error().render();
    ASSERT_TRUE(v->has_value()) << "the value vanished in round " << round;
    ASSERT_TRUE(is_whole(**v)) << "round " << round;
    ++checked;
  }
  EXPECT_EQ(checked, 30);
}

// Two copies of the app (each with its own in-process lock) writing one key
// at once: a reader only ever sees one writer's whole value.
TEST(KvCrashSafety, TwoProcessesWritingOneKeyNeverTearAValue) {
  tc_test::TempDir tmp;
  std::string dir = tmp.path();
  {
    PoisonMutex lock;
    // "0:" is a whole value of length 0, so the reader finds something valid even before either
    // writer has finished its first write.
    ASSERT_TRUE(KvStore([dir]() -> Result<std::string> { return dir; }, lock).set("auth/session", "0:").ok());
  }
  std::vector<pid_t> writers;
  for (int w = 0; w < 2; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child never leaves this block: it loops until it is killed or a write fails, so it
    // cannot go on to fork or read as the parent does.
    if (pid == 0) {
      PoisonMutex lock;
      KvStore child([dir]() -> Result<std::string> { return dir; }, lock);
      for (unsigned i = 0;; ++i) {
        // The second writer starts at 4730 and the first at 1, so their lengths differ as well as
        // their letters, and a mixture of the two shows.
        size_t len = 1 + (i * 7919u + static_cast<unsigned>(w) * 104729u) % 100000u;
        if (!child.set("auth/session", self_checking_value(len, w == 0 ? 'a' : 'b')).ok()) _exit(3);
      }
    }
    writers.push_back(pid);
  }
  PoisonMutex lock;
  KvStore reader([dir]() -> Result<std::string> { return dir; }, lock);
  int torn = 0, reads = 0;
  std::string example;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2); std::chrono::steady_clock::now() < end;) {
    auto v = reader.get("auth/session");
    ++reads;
    if (!v.ok() || !v->has_value() || !is_whole(**v)) {
      // Keeps the first bad read, cut to 40 characters, since a value can run to 100000 bytes.
      if (example.empty()) example = !v.ok() ? v.error().render() : v->has_value() ? (*v)->substr(0, 40) : "<absent>";
      ++torn;
    }
  }
  for (pid_t pid : writers) {
    int status = 0;
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A writer whose set() failed would have exited with status 3 before the kill, and then this
    // check fails.
    EXPECT_TRUE(WIFSIGNALED(status)) << "a writer failed on its own, status " << status;
  }
  EXPECT_EQ(torn, 0) << "of " << reads << " reads, e.g. " << example;
}

}  // namespace
