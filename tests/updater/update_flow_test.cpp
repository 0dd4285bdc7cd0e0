// The updater's whole road through its page commands: a local server serves
// manifests and packages signed with the minisign tool; the bundle's
// executable prints its version, so a relaunch shows what is installed.

#include <gtest/gtest.h>

#include <future>

#include "fixtures.h"
#include "support/log_capture.h"
#include "updater/updater.h"

namespace trellicast {
namespace {

using tc_test::updater::HttpServer;
using tc_test::updater::MinisignKey;
namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets its own temporary folder, key, server and bundle running 0.2.7. A test publishes
// a package, serves a manifest that carries its signature, and then goes either through the
// commands (register_commands() first, then call()) or straight through an Updater built from
// cfg_. Changes to cfg_ have to come before either of these is made from it.
class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(tmp_.path());
    bundle_ = root_ / "opt" / "trellicast";
    tc_test::updater::make_installed_bundle(bundle_, "0.2.7");
    key_ = std::make_unique<MinisignKey>(root_ / "keys");
    // The updater fills in the placeholders itself; manifest_path() spells out the path that the
    // server should then be asked for.
    cfg_.endpoint = server_.url("/latest-{{target}}-{{arch}}.json");
    cfg_.public_key = key_->configured();
    cfg_.current_version = "0.2.7";
    cfg_.bundle_dir = bundle_;
    cfg_.allow_http = true;
    // Reaching the unpack step is noted for expect_untouched(), and the empty Status lets the
    // install go on. The hook travels with copies of cfg_, so updaters built from them report here
    // too.
    cfg_.hooks.before = [this](updater::InstallStep s) -> Status {
      if (s == updater::InstallStep::kUnpack) unpacked_ = true;
      return {};
    };
  }

  std::string manifest_path() const { return "/latest-linux-" + std::string(kUpdaterArch) + ".json"; }
  // The key with the bundle type at its end, matching the "tarball" that the installed bundle-type
  // file holds. Without that ending it is the plain key some tests use instead.
  std::string platform_key() const { return "linux-" + std::string(kUpdaterArch) + "-tarball"; }

  // Builds, signs and serves a package; answers its signature text. The
  // trusted comment is the release tool's, unless a test relabels it.
  // `ballast` bytes of incompressible data make the package that much larger.
  std::string publish(const std::string& version, bool legacy = false, std::string comment = "",
                      size_t ballast = 0) {
    // For 0.3.0 on x86_64 this gives "trellicast 0.3.0 linux-x86_64": app, version and platform,
    // parted by single spaces.
    if (comment.empty()) comment = "trellicast " + version + " linux-" + std::string(kUpdaterArch);
    fs::path pkg = root_ / "dist" / ("trellicast-" + version + ".tar.gz");
    fs::create_directories(pkg.parent_path());
    auto members = tc_test::updater::bundle_members(version);
    if (ballast > 0)
      members.push_back({"trellicast/share/ballast", tc_test::updater::Member::kFile,
                         tc_test::updater::incompressible(ballast)});
    tc_test::updater::write_tar_gz(pkg, members);
    std::string sig = key_->sign(pkg, legacy, comment);
    // The path depends on the version alone, so publishing a version again replaces both the file
    // on disk and the one served. A signature returned earlier belongs to the earlier file.
    server_.set("/pkg/" + pkg.filename().string(),
                {200, tc_test::updater::read_file(pkg), "application/gzip"});
    return sig;
  }
  void serve_manifest(const json& doc) { server_.set(manifest_path(), {200, doc.dump()}); }
  // The version also picks the package URL, but nothing here checks that such a package was
  // published or that sig belongs to it. Tests use that to pair a version with a signature that
  // does not fit.
  json manifest(const std::string& version, const std::string& sig) {
    return {{"version", version},
            {"notes", "Sharper text."},
            {"pub_date", "2025-05-01T12:00:00Z"},
            {"platforms",
             {{platform_key(),
               {{"url", server_.url("/pkg/trellicast-" + version + ".tar.gz")}, {"signature", sig}}}}}};
  }

  void register_commands() {
    // Stands in for a restart by running the bundle at that moment. An empty relaunched_output_
    // therefore means that no relaunch was asked for.
    register_updater_commands(dispatcher_, cfg_,
                              [this] { relaunched_output_ = tc_test::updater::run_bundle(bundle_); });
  }
  // Turns the callback of dispatch() into a blocking call. After 30 seconds without an answer a
  // failure is recorded, but get() still waits, because the callback refers to the promise on this
  // stack frame.
  CommandResult call(const std::string& name, const json& args = json::object()) {
    std::promise<CommandResult> p;
    auto f = p.get_future();
    EXPECT_TRUE(dispatcher_.dispatch(name, args, [&p](CommandResult r) { p.set_value(std::move(r)); }));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return f.get();
  }
  std::string error_of(const CommandResult& r) {
    // Gives a text for success as well, so it can be searched or printed without first asking
    // which of the two it is.
    return r.ok() ? "(no error: " + r->dump() + ")" : r.error().render();
  }

  // Holds while no install has succeeded in the test. unpacked_ is not reset between cases, so an
  // unpack in an earlier case shows here as well, and the folder listing catches staging leftovers
  // beside the bundle.
  void expect_untouched() {
    EXPECT_FALSE(unpacked_) << "an unverified package was unpacked";
    EXPECT_EQ(tc_test::updater::run_bundle(bundle_), "0.2.7");
    EXPECT_EQ(tc_test::updater::entries_of(bundle_.parent_path()), std::vector<std::string>{"trellicast"});
  }

  // Declared first and so destroyed last: the folder outlives the server, the key and running
  // commands, which use files in it.
  tc_test::TempDir tmp_;
  fs::path root_, bundle_;
  std::unique_ptr<MinisignKey> key_;
  HttpServer server_;
  UpdaterConfig cfg_;
  bool unpacked_ = false;
  std::string relaunched_output_;
  Dispatcher dispatcher_;  // last: waits for running commands before the rest goes
};

TEST_F(UpdateFlow, NewerReleaseIsOfferedInstalledAndRelaunched) {
  // Key files of 112 to 114 bytes come to 38 groups of three bytes, and 38 times 4 characters is
  // 152.
  EXPECT_EQ(key_->configured().size(), 152u);
  serve_manifest(manifest("0.3.0", publish("0.3.0")));
  register_commands();
  tc_test::LogCapture logs;

  auto check = call("updater:check");
  ASSERT_TRUE(check.ok()) << error_of(check);
  // Compares the whole object, so an additional or renamed field fails too. Note that pub_date in
  // the manifest comes out as date.
  EXPECT_EQ(*check, (json{{"available", true},
                          {"version", "0.3.0"},
                          {"currentVersion", "0.2.7"},
                          {"notes", "Sharper text."},
                          {"date", "2025-05-01T12:00:00Z"}}));

  auto install = call("updater:install", {{"relaunch", true}});
  ASSERT_TRUE(install.ok()) << error_of(install);
  EXPECT_TRUE(install->is_null());
  // The callback ran the bundle itself, so seeing 0.3.0 here proves that the relaunch came after
  // the new files were in place.
  EXPECT_EQ(relaunched_output_, "0.3.0");
  EXPECT_EQ(tc_test::updater::run_bundle(bundle_), "0.3.0");
  EXPECT_EQ(tc_test::updater::entries_of(bundle_.parent_path()), std::vector<std::string>{"trellicast"});
  EXPECT_EQ(logs.count("[Trellicast] update 0.3.0 installed in "), 1u);

  // What was installed is not installed again without a new check.
  auto again = call("updater:install");
  EXPECT_NE(error_of(again).find("check for updates first"), std::string::npos) << error_of(again);
}

TEST_F(UpdateFlow, SignatureFormsAndManifestShapesThatInstall) {
  struct Case {
    const char* name;
    bool legacy;
    // Builds the manifest from the URL and signature, which are not known until the loop has
    // published the package.
    std::function<json(const std::string& url, const std::string& sig)> doc;
  } cases[] = {
      {"prehashed, typed key", false,
       [&](auto& url, auto& sig) {
         return json{{"version", "0.3.0"},
                     {"platforms", {{platform_key(), {{"url", url}, {"signature", sig}}}}}};
       }},
      {"legacy, plain key, name", true,
       [&](auto& url, auto& sig) {
         // Here the version stands under "name" and the platform key has no bundle type at its
         // end.
         return json{
             {"name", "0.3.0"},
             {"platforms", {{"linux-" + std::string(kUpdaterArch), {{"url", url}, {"signature", sig}}}}}};
       }},
      {"top-level url, base64 signature", false,
       [&](auto& url, auto& sig) {
         // The complete signature file, line breaks included, is encoded once more, and no
         // platforms table is used at all.
         std::string b64 = tc_test::updater::MinisignKey::base64(sig);
         return json{{"version", "0.3.0"}, {"url", url}, {"signature", b64}};
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before has installed 0.3.0, so the old version is put back; otherwise the last
    // check of this round could pass without an install.
    tc_test::updater::make_installed_bundle(bundle_, "0.2.7");
    std::string sig = publish("0.3.0", c.legacy);
    serve_manifest(c.doc(server_.url("/pkg/trellicast-0.3.0.tar.gz"), sig));
    Updater u(cfg_);
    // The result has two layers: ok() tells whether the check worked, has_value() whether it
    // offers something. Hence the double dereference when it is passed on.
    auto found = u.check();
    ASSERT_TRUE(found.ok()) << found.error().render();
    ASSERT_TRUE(found->has_value());
    auto st = u.download_and_install(**found);
    ASSERT_TRUE(st.ok()) << st.error().render();
    EXPECT_EQ(tc_test::updater::run_bundle(bundle_), "0.3.0");
  }
}

TEST_F(UpdateFlow, NoUpdateIsSilent) {
  // This signature names 0.3.0, which none of the manifests below offers. A quiet null answer thus
  // shows that the version comparison settles the matter before a mismatch in the signed comment
  // could become an error.
  std::string sig = publish("0.3.0");
  // The equal version comes with an empty platforms table and still gives no error, since a
  // version that is not newer needs no package. A pre-release sorts before its release, so
  // 0.2.7-rc.1 is older than the running 0.2.7.
  struct Case {
    const char* name;
    HttpServer::Reply reply;
  } cases[] = {
      {"equal version", {200, json{{"version", "0.2.7"}, {"platforms", json::object()}}.dump()}},
      {"older version", {200, manifest("0.2.6", sig).dump()}},
      {"pre-release of the running version", {200, manifest("0.2.7-rc.1", sig).dump()}},
      {"204", {204, ""}},
  };
  register_commands();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set(manifest_path(), c.reply);
    tc_test::LogCapture logs;
    auto r = call("updater:check");
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_TRUE(r->is_null());
    EXPECT_TRUE(logs.lines().empty());
    // A check that found nothing leaves nothing to install, so the command has to fail instead of
    // reporting success.
    auto install = call("updater:install");
    EXPECT_FALSE(install.ok());
  }
  expect_untouched();
}

TEST_F(UpdateFlow, BadAnswersFailTheCheck) {
  std::string sig = publish("0.3.0");
  // The manifests below start as copies of one that would be offered and get a single fault each,
  // so the expected message can come from that fault alone.
  json no_keys = manifest("0.3.0", sig);
  no_keys["platforms"] = {{"darwin-x86_64-app", {{"url", "https://x/a"}, {"signature", sig}}},
                          {"linux-riscv64", {{"url", "https://x/b"}, {"signature", sig}}}};
  json bad_date = manifest("0.3.0", sig);
  // Well formed, but February has no 30th day, so the date has to be checked against the calendar
  // and not just by its pattern.
  bad_date["pub_date"] = "2025-02-30T12:00:00Z";
  json ftp_url = manifest("0.3.0", sig);
  ftp_url["platforms"][platform_key()]["url"] = "ftp://127.0.0.1/p.tar.gz";
  json bad_sig = manifest("0.3.0", "untrusted comment: x\nnot a signature\n");
  // The fragment is a part of the error that belongs to this fault, so a case does not pass by
  // failing for another reason. The redirect case names a path without a route: the 404 shows that
  // the redirect was followed.
  struct Case {
    const char* name;
    HttpServer::Reply reply;
    const char* fragment;
  } cases[] = {
      {"platforms without our keys", {200, no_keys.dump()}, "no entry for this platform"},
      {"bad pub_date", {200, bad_date.dump()}, "pub_date"},
      {"server error", {500, "oops", "text/plain"}, "answered HTTP status 500"},
      {"not found", {404, ""}, "answered HTTP status 404"},
      {"redirect to a missing manifest",
       {302, "", "text/plain", "/latest-linux-loop.json"},
       "answered HTTP status 404"},
      {"html", {200, "<html>maintenance</html>", "text/html"}, "not valid JSON"},
      {"ftp package url", {200, ftp_url.dump()}, "only https"},
      {"unreadable signature", {200, bad_sig.dump()}, "invalid signature"},
  };
  register_commands();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the route on the same path, so one registration of the commands serves every case.
    server_.set(manifest_path(), c.reply);
    auto r = call("updater:check");
    ASSERT_FALSE(r.ok()) << r->dump();
    EXPECT_NE(error_of(r).find(c.fragment), std::string::npos) << error_of(r);
  }
  expect_untouched();
}

TEST_F(UpdateFlow, OnlyHttpsUnlessATestAllowsHttp) {
  cfg_.allow_http = false;
  serve_manifest(manifest("0.3.0", publish("0.3.0")));
  Updater u(cfg_);
  auto r = u.check();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().render().find("only https is allowed"), std::string::npos) << r.error().render();
  // No request arrived, so the scheme is judged before anything is sent.
  EXPECT_EQ(server_.hits(manifest_path()), 0);

  // Redirects may not leave http(s) either, even when http is allowed.
  cfg_.allow_http = true;
  // Here the first request is allowed and is answered; it is the redirect's target that has to be
  // turned down.
  server_.set(manifest_path(), {302, "", "text/plain", "file:///etc/passwd"});
  auto redirected = Updater(cfg_).check();
  ASSERT_FALSE(redirected.ok());
  EXPECT_NE(redirected.error().render().find("request to"), std::string::npos) << redirected.error().render();
}

TEST_F(UpdateFlow, UnverifiedPackagesAreNeverInstalled) {
  std::string good = publish("0.3.0");
  std::string pkg_path = "/pkg/trellicast-0.3.0.tar.gz";
  // Read back from disk so that the cases below can be made from the exact bytes that were signed.
  std::string pkg = tc_test::updater::read_file(root_ / "dist" / "trellicast-0.3.0.tar.gz");

  // Another file's signature, another key's signature, a changed trusted comment.
  fs::path other = root_ / "dist" / "other.bin";
  tc_test::updater::write_file(other, "something else");
  // Carries the comment expected for 0.3.0, so the check accepts it and the mismatch comes to
  // light when the downloaded package is verified.
  std::string other_file_sig = key_->sign(other, false, "trellicast 0.3.0 linux-" + std::string(kUpdaterArch));
  std::string tampered_pkg = pkg;
  // Flips one bit in the middle and keeps the length, so a comparison of sizes would not notice.
  tampered_pkg[tampered_pkg.size() / 2] ^= 0x20;

  struct Case {
    const char* name;
    std::string sig;
    std::string body;
    const char* fragment;
  } cases[] = {
      {"signature of another file", other_file_sig, pkg, "the package signature does not verify"},
      {"tampered package", good, tampered_pkg, "the package signature does not verify"},
      {"truncated download", good, pkg.substr(0, pkg.size() - 7), "the package signature does not verify"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A dispatcher for each case, so no update found in one round is left over for the next. Its
    // relaunch callback just leaves a mark, which must not appear although the install asks for a
    // relaunch.
    Dispatcher d;
    register_updater_commands(d, cfg_, [this] { relaunched_output_ = "relaunched"; });
    serve_manifest(manifest("0.3.0", c.sig));
    server_.set(pkg_path, {200, c.body, "application/gzip"});
    std::promise<CommandResult> checked, installed;
    d.dispatch("updater:check", json::object(), [&](CommandResult r) { checked.set_value(std::move(r)); });
    auto check = checked.get_future().get();
    // The check has to succeed in each case: it sees the manifest and the signature's comment, not
    // the package bytes. The failure belongs to the install.
    ASSERT_TRUE(check.ok()) << error_of(check);
    d.dispatch("updater:install", {{"relaunch", true}},
               [&](CommandResult r) { installed.set_value(std::move(r)); });
    auto r = installed.get_future().get();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(error_of(r).find(c.fragment), std::string::npos) << error_of(r);
    EXPECT_EQ(relaunched_output_, "");
    expect_untouched();
  }

  // The package's download failing leaves everything as it was too.
  server_.set(pkg_path, {503, "busy", "text/plain"});
  // The manifest of the last case is still being served, and its signature is the good one. The
  // update is therefore offered, and the failing download is the only thing left to go wrong.
  Updater u(cfg_);
  auto found = u.check();
  ASSERT_TRUE(found.ok() && found->has_value());
  auto st = u.download_and_install(**found);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().render().find("HTTP status 503"), std::string::npos) << st.error().render();
  expect_untouched();
}

// A server that keeps the download alive, trickling just above the low-speed
// limit, is cut off at the deadline the package's length allows; the install
// command then takes the next request instead of staying busy.
TEST_F(UpdateFlow, TrickledDownloadEndsAtItsDeadline) {
  // The deadline is this floor plus the package's length divided by the rate below. The package is
  // slightly over 256 KiB, so that is 0.5 s plus about 1 s, which the message reports as 2 s.
  cfg_.download_deadline_floor = std::chrono::milliseconds(500);
  cfg_.download_bytes_per_second = 256 * 1024;  // 256 KiB: 1.5 s in all
  serve_manifest(manifest("0.3.0", publish("0.3.0", false, "", 256 * 1024)));
  const std::string pkg_path = "/pkg/trellicast-0.3.0.tar.gz";
  // The served bytes are kept, so the second attempt gets the very package that the manifest's
  // signature covers.
  const std::string pkg = tc_test::updater::read_file(root_ / "dist" / "trellicast-0.3.0.tar.gz");
  server_.set(pkg_path, {200, pkg, "application/gzip", "", 2048});  // 20 KiB/s: 13 s to finish
  register_commands();
  ASSERT_TRUE(call("updater:check").ok());

  auto r = call("updater:install", {{"relaunch", true}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(error_of(r).find("did not finish within its deadline of 2 s"), std::string::npos) << error_of(r);
  EXPECT_EQ(relaunched_output_, "");
  expect_untouched();

  // Not still "installing": the same update installs once the server is well.
  server_.set(pkg_path, {200, pkg, "application/gzip"});
  // No new check is made in between: a failed install keeps the offered update, while a successful
  // one uses it up.
  auto again = call("updater:install", {{"relaunch", true}});
  ASSERT_TRUE(again.ok()) << error_of(again);
  EXPECT_EQ(relaunched_output_, "0.3.0");
}

// A legacy signature needs the whole package in memory: refused past a small
// size, while a prehashed one of the same package streams and installs.
TEST_F(UpdateFlow, LargePackagesNeedAPrehashedSignature) {
  // The limit plus 256 KiB. With the 1 MiB named in the message that is 1.25 MiB, or 1310720 bytes
  // of ballast before the other files are added.
  const size_t large = updater::kMaxLegacySignedBytes + (256 << 10);
  register_commands();
  tc_test::LogCapture logs;
  serve_manifest(manifest("0.3.0", publish("0.3.0", true, "", large)));
  // The check still offers the package; the legacy form is refused when it comes to installing.
  ASSERT_TRUE(call("updater:check").ok());
  auto legacy = call("updater:install");
  ASSERT_FALSE(legacy.ok());
  EXPECT_NE(error_of(legacy).find("verifying the update: the package has a legacy (not prehashed) minisign "
                                  "signature, accepted only up to 1 MiB"),
            std::string::npos)
      << error_of(legacy);
  expect_untouched();

  serve_manifest(manifest("0.3.0", publish("0.3.0", false, "", large)));
  // A new check is needed because the update found before carries the legacy signature.
  ASSERT_TRUE(call("updater:check").ok());
  auto prehashed = call("updater:install");
  ASSERT_TRUE(prehashed.ok()) << error_of(prehashed);
  EXPECT_EQ(tc_test::updater::run_bundle(bundle_), "0.3.0");
  // The ballast is written out at full length, so a package past the legacy limit arrives whole.
  EXPECT_EQ(fs::file_size(bundle_ / "share" / "ballast"), large);
}

// The manifest is unsigned: only the signed comment may say which release a
// package is. Each of these is a genuine signature of this maker's key (but
// one) over a real package, offered as 0.3.0 to a running 0.2.7.
TEST_F(UpdateFlow, SignedCommentMustNameThisNewerReleaseForThisPlatform) {
  const std::string arch = kUpdaterArch;
  // Picks an architecture that differs from the one this test runs on, whichever of the two that
  // is.
  const std::string other_arch = arch == "x86_64" ? "aarch64" : "x86_64";
  MinisignKey stranger(root_ / "stranger");
  // Signs a package built as 0.3.0 under a comment of the caller's choice, so the signature is
  // genuine and the comment is what varies.
  auto signed_as = [&](const std::string& comment) { return publish("0.3.0", false, comment); };
  std::string good = signed_as("trellicast 0.3.0 linux-" + arch);
  std::string comment_changed = good;
  // Replaces exactly the 16 characters of "trellicast 0.3.0". The changed comment no longer names
  // the offered version either, yet the expected error is about its signature: the comment is
  // verified before its content is believed.
  comment_changed.replace(comment_changed.find("trellicast 0.3.0"), 16, "trellicast 0.3.1");

  // Each signature text is read as soon as it is made, so it does not matter that the next signing
  // writes to the same .minisig path. The stranger's signature has minisign's default comment, and
  // the expected message shows that the key is compared before the form of the comment.
  struct Case {
    const char* name;
    std::string sig;
    std::string fragment;
  } cases[] = {
      {"an older release relabelled", signed_as("trellicast 0.2.5 linux-" + arch),
       "does not name the offered version 0.3.0"},
      {"the running release relabelled", signed_as("trellicast 0.2.7 linux-" + arch),
       "does not name the offered version 0.3.0"},
      {"the package for the other arch", signed_as("trellicast 0.3.0 linux-" + other_arch),
       "is not for this platform linux-" + arch},
      {"another app of the same maker", signed_as("othercast 0.3.0 linux-" + arch), "is not of the form"},
      {"minisign's default comment", signed_as("timestamp:1746100800\tfile:trellicast-0.3.0.tar.gz"),
       "is not of the form"},
      {"an extra field", signed_as("trellicast 0.3.0 linux-" + arch + " beta"), "is not of the form"},
      {"tampered trusted comment", comment_changed, "trusted comment's signature does not verify"},
      {"signed by another key", stranger.sign(root_ / "dist" / "trellicast-0.3.0.tar.gz"), "different key"},
  };
  register_commands();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_manifest(manifest("0.3.0", c.sig));
    // A new capture in each round keeps the count below at one refusal per check.
    tc_test::LogCapture logs;
    auto r = call("updater:check");
    ASSERT_FALSE(r.ok()) << r->dump();
    EXPECT_NE(error_of(r).find(c.fragment), std::string::npos) << error_of(r);
    EXPECT_EQ(logs.count("[Trellicast] refusing the update to 0.3.0"), 1u);
    // A refused update must not stay behind as something that can be installed.
    EXPECT_FALSE(call("updater:install").ok());
  }
  // The count covers all cases together. The signature comes with the manifest, so its comment can
  // be judged without fetching the package.
  EXPECT_EQ(server_.hits("/pkg/trellicast-0.3.0.tar.gz"), 0) << "nothing is downloaded";
  expect_untouched();

  // Installing is checked on its own too: a caller's record cannot outrun the signature.
  std::string older = publish("0.2.5");
  Updater u(cfg_);
  UpdateInfo forged;
  // The record claims 0.3.0 while the package's own signed comment says 0.2.5, so comparing the
  // two has to fail.
  forged.version = "0.3.0";
  forged.package = {server_.url("/pkg/trellicast-0.2.5.tar.gz"), older};
  auto st = u.download_and_install(forged);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().render().find("does not name the offered version 0.3.0"), std::string::npos)
      << st.error().render();
  // Now the record and the comment agree, so that comparison passes and the separate rule that the
  // release must be newer than 0.2.7 is what refuses it.
  forged.version = "0.2.5";
  st = u.download_and_install(forged);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().render().find("not newer than the running 0.2.7"), std::string::npos) << st.error().render();
  expect_untouched();
}

// A copy installed from the Debian package is updated by the package manager.
TEST_F(UpdateFlow, DebianPackageCopyNeverSelfUpdates) {
  // Replaces the "tarball" written by the fixture; this one word is what turns the updater off
  // here.
  tc_test::updater::write_file(bundle_ / "bundle-type", "deb\n");
  serve_manifest(manifest("0.3.0", publish("0.3.0")));
  tc_test::LogCapture logs;
  Updater u(cfg_);
  auto found = u.check();
  ASSERT_TRUE(found.ok()) << found.error().render();
  EXPECT_FALSE(found->has_value());
  EXPECT_EQ(logs.count("updates come from the package manager"), 1u);
  // The manifest on offer is newer, but it was not even asked for: the bundle type is looked at
  // before the network.
  EXPECT_EQ(server_.hits(manifest_path()), 0);
  // The same in a build without an endpoint (no key): the reason is still logged.
  UpdaterConfig unconfigured = cfg_;
  unconfigured.endpoint.clear();
  unconfigured.public_key.clear();
  auto none = Updater(unconfigured).check();
  ASSERT_TRUE(none.ok()) << none.error().render();
  EXPECT_FALSE(none->has_value());
  // The capture spans both checks, so the count has gone from one to two.
  EXPECT_EQ(logs.count("updates come from the package manager"), 2u);

  // Built by hand because check() offers nothing here; download_and_install() has to refuse by
  // itself.
  UpdateInfo offered;
  offered.version = "0.3.0";
  offered.package = {server_.url("/pkg/trellicast-0.3.0.tar.gz"), publish("0.3.0")};
  auto st = u.download_and_install(offered);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().render().find("updates come from the package manager"), std::string::npos)
      << st.error().render();
  EXPECT_EQ(tc_test::updater::run_bundle(bundle_), "0.2.7");
}

TEST_F(UpdateFlow, AnUninstalledCopyIsNotReplaced) {
  // Without this file the folder no longer counts as an installed bundle, although its executable
  // still runs.
  fs::remove(bundle_ / "bundle-type");
  serve_manifest(manifest("0.3.0", publish("0.3.0")));
  // The lookup falls back to the plain key when the bundle type is unknown.
  auto doc = manifest("0.3.0", publish("0.3.0"));
  // The entry is copied before the typed key is erased. After that the plain key alone can match,
  // so an offer proves the fallback.
  doc["platforms"]["linux-" + std::string(kUpdaterArch)] = doc["platforms"][platform_key()];
  doc["platforms"].erase(platform_key());
  serve_manifest(doc);
  Updater u(cfg_);
  auto found = u.check();
  ASSERT_TRUE(found.ok()) << found.error().render();
  ASSERT_TRUE(found->has_value());
  auto st = u.download_and_install(**found);
  // The check gets by without a bundle type, while the install insists on one. The two answers
  // differ on purpose.
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().render().find("not an installed bundle"), std::string::npos) << st.error().render();
  EXPECT_EQ(tc_test::updater::run_bundle(bundle_), "0.2.7");

  // Without a configured folder, the bundle is where this executable runs from.
  cfg_.bundle_dir.clear();
  auto exe = Updater(cfg_).executable();
  ASSERT_TRUE(exe.ok()) << exe.error().render();
  // /proc/self/exe links to the running test binary; the expected path is its folder with the
  // bundle's executable name added.
  EXPECT_EQ(*exe, fs::read_symlink("/proc/self/exe").parent_path() / "trellicast");
}

}  // namespace
}  // namespace trellicast

namespace trellicast {
namespace {

// What scripts/release publishes is what the updater installs.
TEST_F(UpdateFlow, ReleaseScriptOutputInstalls) {
  fs::path exe = root_ / "built" / "trellicast";
  // Prints a word instead of a version, so the last check cannot be satisfied by the bundle that
  // SetUp laid out.
  tc_test::updater::write_file(exe, "#!/bin/sh\necho released\n", fs::perms(0755));
  fs::path out = root_ / "release";
  // The script signs with this test's key, which is also the key in cfg_, so its output can be
  // verified like any other package. The base URL is only compared as text and not fetched.
  auto [rc, log] = tc_test::updater::run_tool(
      {std::string(TC_SOURCE_DIR) + "/scripts/release", "--secret-key", key_->sec.string(), "--public-key",
       key_->pub.string(), "--base-url", "https://updates.example.test/trellicast", "--exe", exe.string(),
       "--out", out.string(), "--notes", "From the script."});
  ASSERT_EQ(rc, 0) << log;
  std::string arch = kUpdaterArch;
  json doc = json::parse(tc_test::updater::read_file(out / ("latest-linux-" + arch + ".json")));
  // A reference into doc, so changing the URL below changes the manifest that is served.
  auto& entry = doc["platforms"]["linux-" + arch + "-tarball"];
  // The script chooses the file name, so it is taken from the manifest instead of being put
  // together here.
  std::string file = fs::path(entry["url"].get<std::string>()).filename().string();
  EXPECT_EQ(entry["url"], "https://updates.example.test/trellicast/" + file);
  // Served from the local server instead; the signature stays as released.
  entry["url"] = server_.url("/pkg/" + file);
  server_.set("/pkg/" + file, {200, tc_test::updater::read_file(out / file), "application/gzip"});
  serve_manifest(doc);

  // The version the script gives its release is not set in this test. A very low running version
  // makes that release count as newer.
  cfg_.current_version = "0.0.1";
  Updater u(cfg_);
  auto found = u.check();
  ASSERT_TRUE(found.ok()) << found.error().render();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->notes, "From the script.");
  auto st = u.download_and_install(**found);
  ASSERT_TRUE(st.ok()) << st.error().render();
  EXPECT_EQ(tc_test::updater::run_bundle(bundle_), "released");
}

}  // namespace
}  // namespace trellicast

namespace trellicast {
namespace {

TEST_F(UpdateFlow, ShellRegistration) {
  // Run from the build tree, the bundle type is unknown: the plain key serves.
  auto doc = manifest("0.3.0", publish("0.3.0"));
  // The typed key stays in place beside the copy, so this manifest serves either lookup.
  doc["platforms"]["linux-" + std::string(kUpdaterArch)] = doc["platforms"][platform_key()];
  serve_manifest(doc);
  // Uses the overload that takes endpoint, key and version instead of a config, so neither
  // allow_http nor a bundle folder is passed. An error from the registration is returned like a
  // command's error, and callers can test both in the same way.
  auto check_with = [](const std::string& endpoint, const std::string& key) -> CommandResult {
    Dispatcher d;
    auto st = register_updater_commands(d, endpoint, key, "0.2.7");
    if (!st) return st.take_error();
    std::promise<CommandResult> p;
    d.dispatch("updater:check", json::object(), [&](CommandResult r) { p.set_value(std::move(r)); });
    return p.get_future().get();
  };
  // A development endpoint on this machine may be http.
  auto found = check_with(cfg_.endpoint, cfg_.public_key);
  ASSERT_TRUE(found.ok()) << error_of(found);
  // The endpoint is plain http, and allow_http was not given: its loopback address is what lets it
  // through.
  EXPECT_EQ((*found)["version"], "0.3.0");
  // A build without an endpoint offers nothing.
  auto off = check_with("", "");
  ASSERT_TRUE(off.ok()) << error_of(off);
  // With neither endpoint nor key the registration succeeds and a check answers null, the same
  // answer as for no update.
  EXPECT_TRUE(off->is_null());
  // Any other http endpoint is refused; a malformed key stops the registration.
  std::string sneaky = "http://127.0.0.1:1@" + cfg_.endpoint.substr(7);
  EXPECT_NE(error_of(check_with(sneaky, cfg_.public_key)).find("only https"), std::string::npos);
  EXPECT_NE(error_of(check_with(cfg_.endpoint, "bm90IGEga2V5")).find("invalid updater public key"),
            std::string::npos);
  // An endpoint without a key is an error, unlike the case above where both are empty.
  EXPECT_NE(error_of(check_with(cfg_.endpoint, "")).find("no updater public key"), std::string::npos);
}

}  // namespace
}  // namespace trellicast
