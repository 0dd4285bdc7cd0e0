#pragma once
// minisign public keys and signatures, and their verification with libsodium.
// Parsing is pure so it can be fed arbitrary text.
//
// Public key text:  "untrusted comment: ...\n" + base64("Ed" | key id (8) | Ed25519 key (32))
// Signature text:   "untrusted comment: ...\n" + base64(alg (2) | key id (8) | signature (64)) + "\n"
//                   "trusted comment: <text>\n" + base64(global signature (64))
// alg "Ed" signs the file itself, "ED" its BLAKE2b-512 hash; the global
// signature covers the signature bytes followed by the trusted comment text.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace trellicast::updater {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the file
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

// Strict standard base64 with padding; whitespace is not allowed.
Result<std::string> base64_decode(std::string_view text);

// The configured key: base64 of the two-line public-key text. The bare text is
// accepted too.
Result<PublicKey> parse_public_key(std::string_view configured);
// The text of a signature file, or its base64 (as some manifests carry it).
Result<Signature> parse_signature(std::string_view text);

// A legacy ("Ed") signature covers the file itself, which must then be held
// whole until the end; it is accepted only for files up to this size. Packages
// are signed prehashed ("ED", minisign's default), which streams.
inline constexpr size_t kMaxLegacySignedBytes = 1 << 20;

// Streams a file through the check: feed the bytes with update(), then finish().
class Verifier {
 public:
  // Fails when the signature was made by another key.
  static Result<Verifier> create(const PublicKey& key, Signature sig);
  Verifier(Verifier&&) noexcept;
  Verifier& operator=(Verifier&&) noexcept;
  ~Verifier();

  // Fails, and so does finish(), once a legacy-signed file passes kMaxLegacySignedBytes.
  Status update(const uint8_t* data, size_t size);
  // Checks the file signature and the trusted comment's global signature.
  Status finish();

 private:
  Verifier();
  struct State;
  std::unique_ptr<State> s_;
};

// Checks the global signature over the signature and its trusted comment, so
// the comment can be believed before the file has been seen.
Status verify_trusted_comment(const PublicKey& key, const Signature& sig);

// One-shot verification of bytes in memory.
Status verify(const PublicKey& key, const Signature& sig, std::string_view data);

}  // namespace trellicast::updater
