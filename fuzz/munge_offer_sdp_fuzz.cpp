// munge_offer_sdp on any text: never crashes, answers CR LF line endings only,
// and a second pass changes nothing (the Opus line is extended once).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "webrtc/offer_rewrite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string once = trellicast::munge_offer_sdp(in);
  for (size_t i = 0; i < once.size(); ++i) {
    if (once[i] == '\n' && (i == 0 || once[i - 1] != '\r')) std::abort();
    if (once[i] == '\r' && (i + 1 == once.size() || once[i + 1] != '\n')) std::abort();
  }
  if (trellicast::munge_offer_sdp(once) != once) std::abort();
  return 0;
}
