// The package check fed as a download feeds it, in chunks: a prehashed
// signature verifies any size as it streams; a legacy one holds the file and
// is refused once it passes its small limit.

#include <gtest/gtest.h>

#include "fixtures.h"
#include "support/process.h"
#include "updater/minisign.h"

namespace trellicast::updater {
namespace {

namespace fs = std::filesystem;
constexpr size_t kChunk = 64 << 10;

struct Fed {
  size_t refused_at = 0;  // bytes fed when update() first failed; 0: never
  Status finished;
};

Fed feed(const PublicKey& key, const std::string& sig_text, const std::string& data) {
  auto sig = parse_signature(sig_text);
  EXPECT_TRUE(sig.ok());
  auto v = Verifier::create(key, *sig);
  EXPECT_TRUE(v.ok());
  Fed out;
  for (size_t off = 0; off < data.size(); off += kChunk) {
    const size_t n = std::min(kChunk, data.size() - off);
    if (auto st = v->update(reinterpret_cast<const uint8_t*>(data.data()) + off, n); !st && !out.refused_at)
      out.refused_at = off + n;
  }
  out.finished = v->finish();
  return out;
}

TEST(Verifier, PrehashedStreamsAnySizeLegacyOnlySmallFiles) {
  tc_test::TempDir tmp;
  const fs::path root(tmp.path());
  tc_test::updater::MinisignKey key(root / "keys");
  auto pub = parse_public_key(key.configured());
  ASSERT_TRUE(pub.ok());
  const std::string trusted = "trellicast 0.3.0 linux-x86_64";
  auto signed_file = [&](const std::string& name, size_t size, bool legacy) {
    fs::path f = root / name;
    tc_test::updater::write_file(f, tc_test::updater::incompressible(size));
    return std::pair{tc_test::updater::read_file(f), key.sign(f, legacy, trusted)};
  };

  auto [big, big_prehashed] = signed_file("big", 6 * kMaxLegacySignedBytes + 123, false);
  Fed streamed = feed(*pub, big_prehashed, big);
  EXPECT_EQ(streamed.refused_at, 0u);
  EXPECT_TRUE(streamed.finished.ok()) << streamed.finished.error().render();
  std::string tampered = big;
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_FALSE(feed(*pub, big_prehashed, tampered).finished.ok());

  const std::string refusal = "legacy (not prehashed) minisign signature, accepted only up to 1 MiB";
  auto [same_big, big_legacy] = signed_file("big-legacy", big.size(), true);
  Fed held = feed(*pub, big_legacy, same_big);
  EXPECT_EQ(held.refused_at, kMaxLegacySignedBytes + kChunk);
  ASSERT_FALSE(held.finished.ok());
  EXPECT_NE(held.finished.error().render().find(refusal), std::string::npos) << held.finished.error().render();

  // Up to the limit a legacy signature still verifies.
  auto [at_limit, at_limit_legacy] = signed_file("at-limit", kMaxLegacySignedBytes, true);
  Fed small = feed(*pub, at_limit_legacy, at_limit);
  EXPECT_EQ(small.refused_at, 0u);
  EXPECT_TRUE(small.finished.ok()) << small.finished.error().render();
}

}  // namespace
}  // namespace trellicast::updater
