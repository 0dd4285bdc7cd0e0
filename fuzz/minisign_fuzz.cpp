// The minisign signature and key parsers on any text, and a verification
// against whatever parsed: never a crash, and a random signature never verifies.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/minisign.h"

using namespace trellicast::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)base64_decode(text);
  (void)parse_public_key(text);
  auto sig = parse_signature(text);
  if (sig.ok()) {
    PublicKey key;
    key.key_id = sig->key_id;
    key.key[0] = 9;  // not a key anyone signed with
    if (verify(key, *sig, text).ok()) std::abort();
  }
  return 0;
}
