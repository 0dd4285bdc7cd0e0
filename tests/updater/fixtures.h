/*
 * Builds what an updater test needs on the local machine: signed packages, a bundle on disk and a
 * server on the loopback address. Packages and installed bundles share one layout whose shell
 * script echoes a version, so running it tells which release is in place. Signing and running go
 * through child processes, while HttpServer answers on threads of its own from routes the test may
 * change under a lock.
 */
#pragma once
// Fixtures of the updater tests: a throwaway minisign key, tar packages built
// on disk, an installed bundle whose executable prints its version, and a
// local HTTP server for manifests and packages.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace tc_test::updater {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, just as an empty file does.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, const std::string& data, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the data is written out before
  // the mode changes.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(p, perms);
}

// Runs a tool to completion; its exit status and output.
inline std::pair<int, std::string> run_tool(std::vector<std::string> argv) {
  ChildProcess p({std::move(argv), {}, ""});
  auto st = p.wait(std::chrono::seconds(30));
  // No exit within the 30 seconds gives -1, which reads as a failing status to callers that
  // compare with 0.
  return {st.value_or(-1), p.output()};
}

inline std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// A minisign key pair made with the minisign tool, without a password.
struct MinisignKey {
  fs::path dir;
  fs::path pub, sec;

  // Members are initialised in the order they are declared, so dir must stay ahead of pub and sec,
  // which are built from it once d has been moved away.
  explicit MinisignKey(fs::path d) : dir(std::move(d)), pub(dir / "key.pub"), sec(dir / "key.sec") {
    fs::create_directories(dir);
    auto [rc, out] = run_tool({"minisign", "-G", "-W", "-f", "-p", pub.string(), "-s", sec.string()});
    // The ASSERT macros cannot be used in a constructor, so the failure is recorded and
    // construction goes on.
    if (rc != 0) ADD_FAILURE() << "minisign -G failed: " << out;
  }
  // The configured form: base64 of the two-line public-key file.
  std::string configured() const { return base64(read_file(pub)); }
  static std::string base64(const std::string& text) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Three bytes make 24 bits, read from the top as four 6-bit indexes: "Man" gives "TWFu".
    // Writing i + 2 < size avoids the unsigned wrap that size - 2 would have on texts shorter than
    // two bytes.
    for (; i + 2 < text.size(); i += 3) {
      uint32_t v = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8) | uint8_t(text[i + 2]);
      for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
    }
    if (i < text.size()) {
      // One byte left over gives two characters and "==", two give three characters and "=": "M"
      // becomes "TQ==". The uint8_t casts keep bytes above 0x7f from being sign-extended into the
      // other bits.
      uint32_t v = uint8_t(text[i]) << 16;
      if (i + 1 < text.size()) v |= uint8_t(text[i + 1]) << 8;
      out += kAlphabet[(v >> 18) & 63];
      out += kAlphabet[(v >> 12) & 63];
      out += i + 1 < text.size() ? kAlphabet[(v >> 6) & 63] : '=';
      out += '=';
    }
    return out;
  }
  // The signature file text of `file`; legacy: the "Ed" form over the whole file.
  std::string sign(const fs::path& file, bool legacy = false, const std::string& trusted = "") const {
    fs::path sig = file.string() + ".minisig";
    std::vector<std::string> argv = {"minisign", "-S",          "-s", sec.string(),
                                     "-m",       file.string(), "-x", sig.string()};
    if (legacy) argv.push_back("-l");
    // Without -t, minisign writes a default trusted comment of its own.
    if (!trusted.empty()) {
      argv.push_back("-t");
      argv.push_back(trusted);
    }
    auto [rc, out] = run_tool(argv);
    if (rc != 0) ADD_FAILURE() << "minisign -S failed: " << out;
    return read_file(sig);
  }
};

// One member of a crafted archive.
struct Member {
  std::string name;
  enum Kind { kFile, kDir, kSymlink, kHardlink, kFifo } kind = kFile;
  std::string data;  // content, or link target
  int mode = 0644;
};

inline void write_tar_gz(const fs::path& out, const std::vector<Member>& members) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // A failing ASSERT returns from this function alone; the calling test goes on with the failure
  // recorded.
  ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, m.mode);
    switch (m.kind) {
      case Member::kFile:
        archive_entry_set_filetype(e, AE_IFREG);
        // tar stores the size in the header, ahead of the data, so it has to be set before the
        // header is written.
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
        break;
      case Member::kDir:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case Member::kSymlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.data.c_str());
        break;
      case Member::kHardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.data.c_str());
        break;
      case Member::kFifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
    }
    archive_write_header(a, e);
    if (m.kind == Member::kFile && !m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// The members of a bundle folder `top` whose executable prints `version`.
inline std::vector<Member> bundle_members(const std::string& version, const std::string& top = "trellicast") {
  return {
      {top + "/", Member::kDir, "", 0755},
      {top + "/trellicast", Member::kFile, "#!/bin/sh\necho " + version + "\n", 0755},
      {top + "/bundle-type", Member::kFile, "tarball\n"},
      {top + "/share/", Member::kDir, "", 0755},
      {top + "/share/version.txt", Member::kFile, version + "\n"},
  };
}

// Bytes gzip cannot shrink, so a package is as large as asked.
inline std::string incompressible(size_t size) {
  std::string out(size, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : out) {
    // The start value is fixed, so equal sizes give equal bytes on every run. It must not be zero:
    // shifts and xors would keep it zero.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return out;
}

// Lays an installed bundle out on disk.
inline void make_installed_bundle(const fs::path& dir, const std::string& version) {
  // Writes the same files as bundle_members() packs. Files already there under other names stay.
  write_file(dir / "trellicast", "#!/bin/sh\necho " + version + "\n", fs::perms(0755));
  write_file(dir / "bundle-type", "tarball\n");
  write_file(dir / "share" / "version.txt", version + "\n");
}

// What the bundle's executable prints.
inline std::string run_bundle(const fs::path& dir) {
  auto [rc, out] = run_tool({(dir / "trellicast").string()});
  // The status goes into the returned text, so a comparison with a version fails and shows why.
  if (rc != 0) return "exit " + std::to_string(rc) + ": " + out;
  return trim(out);
}

// A local HTTP server answering from a table of paths.
class HttpServer {
 public:
  // Tests fill this by position, as in {302, "", "text/plain", "/x"}, so the order of the fields
  // matters to them.
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::string location;  // for redirects
    size_t trickle = 0;    // send the body this many bytes every 100 ms (0: at once)
  };

  HttpServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // Counted before the lookup, so requests answered with 404 count too.
      ++hits_[req.path];
      auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.status;
      if (!it->second.location.empty()) res.set_header("Location", it->second.location);
      if (it->second.trickle > 0) {
        // The provider runs after this handler has returned and released the lock. It therefore
        // shares ownership of a copy, which stays valid when set() replaces the route meanwhile.
        auto body = std::make_shared<std::string>(it->second.body);
        const size_t step = it->second.trickle;
        res.set_content_provider(body->size(), it->second.content_type,
                                 [this, body, step](size_t offset, size_t length, httplib::DataSink& sink) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                   if (stopping_ || !sink.is_writable()) return false;
                                   return sink.write(body->data() + offset, std::min(step, length));
                                 });
      } else if (!it->second.body.empty()) {
        res.set_content(it->second.body, it->second.content_type);
      }
    });
    // Binding before the thread starts means url() has the real port as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    tc_test::eventually([this] { return server_.is_running(); }, std::chrono::seconds(5));
  }
  ~HttpServer() {
    // Set before stop(), so a trickled body ends at its next step instead of holding up the join
    // until it is sent.
    stopping_ = true;
    server_.stop();
    thread_.join();
  }

  void set(const std::string& path, Reply r) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(r);
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mu_);
    // A path not asked for yet is added here with a count of zero.
    return hits_[path];
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::map<std::string, int> hits_;
};

// Names and folders left beside a bundle (staging leftovers show up here).
inline std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order; sorting lets tests compare with a plain list.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tc_test::updater
