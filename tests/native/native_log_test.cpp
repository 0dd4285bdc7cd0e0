// Native log lines: at most 1023 bytes, cut at a character boundary.
#include "native_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.h"

namespace trellicast::native {
namespace {

// The user pointer is the vector given to NativeLog beside this function; the message is copied
// into it.
void keep(const char* message, void* user) {
  static_cast<std::vector<std::string>*>(user)->emplace_back(message);
}

TEST(NativeLog, LongLinesAreCutAtACharacterBoundary) {
  struct Case {
    const char* name;
    std::string text;
    // Counted in bytes, not characters: the four characters of the first case take five.
    size_t want_bytes;
  } cases[] = {
      {"short", "caf\xC3\xA9", 5},
      {"ascii at the limit", std::string(1023, 'a'), 1023},
      {"ascii over the limit", std::string(2000, 'a'), 1023},
      {"2-byte character across the limit", std::string(1022, 'a') + "\xC3\xA9" + "tail", 1022},
      {"3-byte character across the limit", std::string(1021, 'a') + "\xE2\x80\x94" + "tail", 1021},
      {"4-byte character across the limit", std::string(1020, 'a') + "\xF0\x9F\x8E\xA5" + "tail", 1020},
      {"4-byte character ending at the limit", std::string(1019, 'a') + "\xF0\x9F\x8E\xA5" + "tail", 1023},
  };
  // A character that would cross byte 1023 is dropped whole: 1021 letters plus a 3-byte character
  // would need 1024, so 1021 remain, while 1019 plus 4 just fit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    NativeLog log{keep, &got};
    log.line("%s", c.text.c_str());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), c.want_bytes);
    EXPECT_TRUE(utf8::valid(got[0]));
    // Size and validity alone would also accept altered text of the right length.
    EXPECT_EQ(c.text.compare(0, got[0].size(), got[0]), 0) << "not a prefix of the line";
  }
}

}  // namespace
}  // namespace trellicast::native
