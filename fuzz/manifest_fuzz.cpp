// The update manifest parser (and what runs on its result) on any body.
#include <cstdint>
#include <string_view>

#include "updater/manifest.h"

using namespace trellicast::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)parse_rfc3339(body);
  (void)expand_endpoint(body, "linux", "x86_64");
  auto m = parse_manifest(body);
  if (m.ok()) {
    (void)select_platform(*m, "linux", "x86_64", "deb");
    (void)select_platform(*m, "linux", "x86_64", "");
    if (m->pub_date) (void)parse_rfc3339(*m->pub_date);
  }
  return 0;
}
