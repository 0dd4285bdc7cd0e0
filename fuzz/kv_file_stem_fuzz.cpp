// The key-value file-name rule on any key: the stem holds only ASCII letters,
// digits, "-", "_" and ".", so no key names a path outside the store.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/kv_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view key(reinterpret_cast<const char*>(data), size);
  std::string stem = trellicast::kv_file_stem(key);
  if (stem.size() > key.size()) std::abort();  // one "_" per scalar value (or per stray byte) at most
  for (char c : stem) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) std::abort();
  }
  (void)trellicast::quote_path(key);
  return 0;
}
