/*
 * Parses minisign keys and signatures and checks data against them with libsodium. Both parsers
 * accept the bare text or its base64, split it into lines and cut the decoded bytes at fixed
 * offsets. A Verifier is then created from key and signature, fed through update() and closed by
 * finish(), which checks the file signature first and the trusted comment second; verify() runs
 * that sequence in one call. Prehashed signatures feed a running hash, legacy ones collect the
 * bytes in memory.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace trellicast::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool ensure_sodium() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Splits on "\n", dropping a "\r" before it; a final empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so the caller's string must outlive them. "a\nb\n" gives two
  // lines, but "a\nb\n\n" gives three, the last one empty.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

template <size_t N>
Result<std::array<uint8_t, N>> decode_fixed(std::string_view b64, const char* what) {
  auto raw = base64_decode(trim(b64));
  if (!raw) return raw.take_error().context(what);
  // The exact size is what lets callers copy from fixed offsets without further checks.
  if (raw->size() != N) return Error(std::string(what) + ": wrong length");
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), raw->data(), N);
  return out;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  if (!ensure_sodium()) return Error("libsodium failed to initialise");
  if (text.empty() || text.size() % 4 != 0) return Error("invalid base64");
  // Four characters give at most three bytes; padding makes `len` smaller, as with "QQ==", which
  // fills 1 of 3.
  std::string out(text.size() / 4 * 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium can stop at a foreign character without reporting failure, so
  // `end` must be compared with the end of the input.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return Error("invalid base64");
  out.resize(len);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view configured) {
  std::string text;
  std::string_view t = trim(configured);
  if (t.empty()) return Error("no updater public key is configured");
  if (t.starts_with(kUntrusted)) {
    text = std::string(t);
  } else {
    auto decoded = base64_decode(t);
    if (!decoded) return decoded.take_error().context("invalid updater public key");
    text = std::move(*decoded);
  }
  auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return Error("invalid updater public key: expected a comment line and a key line");
  auto raw = decode_fixed<42>(lines[1], "invalid updater public key");
  if (!raw) return raw.take_error();
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return Error("invalid updater public key: unsupported algorithm");
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

Result<Signature> parse_signature(std::string_view input) {
  std::string text;
  std::string_view t = trim(input);
  if (t.starts_with(kUntrusted)) {
    text = std::string(t);
  } else {
    auto decoded = base64_decode(t);
    if (!decoded) return Error("invalid signature: neither signature text nor its base64");
    text = std::move(*decoded);
  }
  auto lines = lines_of(text);
  // Decoded text is not trimmed as a whole, so an extra blank line at its end makes five lines and
  // is refused.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return Error(
        "invalid signature: expected four lines (comment, signature, trusted comment, global signature)");
  auto raw = decode_fixed<74>(lines[1], "invalid signature");
  if (!raw) return raw.take_error();
  Signature s;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd')
    s.prehashed = false;
  else if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
    s.prehashed = true;
  else
    return Error("invalid signature: unsupported algorithm");
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.signature.data(), raw->data() + 10, 64);
  // Kept as it stands after the prefix, since the global signature covers this text; trimming
  // spaces here would make verification fail.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_fixed<64>(lines[3], "invalid signature: global signature");
  if (!global) return global.take_error();
  s.global_signature = *global;
  return s;
}

// `sig.prehashed` decides which part is in use: `hash` is initialised only when it is set, and
// `data` grows only when it is not.
struct Verifier::State {
  PublicKey key;
  Signature sig;
  crypto_generichash_state hash;  // prehashed
  std::string data;               // legacy: the whole file
  bool too_large = false;         // legacy, past kMaxLegacySignedBytes
};

// Defined here, where State is complete, because unique_ptr needs that to delete it. A moved-from
// Verifier has no state and must not be fed or finished.
Verifier::Verifier() : s_(std::make_unique<State>()) {}
Verifier::Verifier(Verifier&&) noexcept = default;
Verifier& Verifier::operator=(Verifier&&) noexcept = default;
Verifier::~Verifier() = default;

Result<Verifier> Verifier::create(const PublicKey& key, Signature sig) {
  if (!ensure_sodium()) return Error("libsodium failed to initialise");
  if (sig.key_id != key.key_id)
    return Error("the signature was made with a different key than the configured public key");
  Verifier v;
  v.s_->key = key;
  v.s_->sig = std::move(sig);
  // The output length is a parameter of BLAKE2b, so it must equal the one given to the final call
  // in finish().
  if (v.s_->sig.prehashed) crypto_generichash_init(&v.s_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  return v;
}

namespace {

Error legacy_too_large() {
  return Error("the package has a legacy (not prehashed) minisign signature, accepted only up to " +
               std::to_string(kMaxLegacySignedBytes >> 20) + " MiB; sign it with a current minisign");
}

}  // namespace

Status Verifier::update(const uint8_t* data, size_t size) {
  if (s_->sig.prehashed) {
    crypto_generichash_update(&s_->hash, data, size);
    return {};
  }
  // `data` never exceeds the limit, so the subtraction cannot wrap. With 1048000 bytes held, 576
  // more fit and 577 fail. The flag keeps later calls failing once the buffer has been freed.
  if (s_->too_large || size > kMaxLegacySignedBytes - s_->data.size()) {
    s_->too_large = true;
    std::string().swap(s_->data);
    return legacy_too_large();
  }
  s_->data.append(reinterpret_cast<const char*>(data), size);
  return {};
}

// Call it once, after the last update(), because finalising closes the hash state.
Status Verifier::finish() {
  const Signature& sig = s_->sig;
  if (s_->too_large) return legacy_too_large();
  int rc;
  if (sig.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&s_->hash, digest, sizeof digest);
    rc = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, s_->key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(),
                                     reinterpret_cast<const unsigned char*>(s_->data.data()), s_->data.size(),
                                     s_->key.key.data());
  }
  if (rc != 0) return Error("the package signature does not verify");
  return verify_trusted_comment(s_->key, sig);
}

// Repeats the initialisation and key id checks because it can be called without a Verifier.
Status verify_trusted_comment(const PublicKey& key, const Signature& sig) {
  if (!ensure_sodium()) return Error("libsodium failed to initialise");
  if (sig.key_id != key.key_id)
    return Error("the signature was made with a different key than the configured public key");
  // The signed message is the 64 signature bytes followed by the comment, which ties the comment
  // to this one signature.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                  key.key.data()) != 0)
    return Error("the trusted comment's signature does not verify");
  return {};
}

// The bytes go in as a single chunk, so the legacy size limit holds here as well.
Status verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  auto v = Verifier::create(key, sig);
  if (!v) return v.take_error();
  if (auto st = v->update(reinterpret_cast<const uint8_t*>(data.data()), data.size()); !st) return st;
  return v->finish();
}

}  // namespace trellicast::updater
