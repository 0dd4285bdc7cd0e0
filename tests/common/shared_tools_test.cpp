/*
 * Checks three small utilities in isolation: UTF-8 validation, replacement and truncation on
 * literal bytes, single release by an owning handle, and closing of a file descriptor. The handle
 * test counts releases in a counter shared at namespace level that starts at zero and is not
 * reset.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include "common/handle.h"
#include "common/unique_fd.h"

namespace trellicast {
namespace {

TEST(Utf8, ValidAndLossyOnTheSameTable) {
  struct Case {
    std::string_view in;
    bool valid;
    std::string_view lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xF0\x9F\x8E\xA5", true, "\xF0\x9F\x8E\xA5"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong: each byte its own subpart
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\xE2\x82", false, "a\xEF\xBF\xBD"},                // truncated: one replacement
      {"\xE2\x82x", false, "\xEF\xBF\xBDx"},
      {"\xFF", false, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::valid(c.in), c.valid) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(utf8::lossy(c.in), c.lossy) << testing::PrintToString(std::string(c.in));
  }
}

TEST(Utf8, TruncateNeverSplitsACharacter) {
  const std::string s = "ab\xC3\xA9\xE2\x82\xAC";  // a b é €
  EXPECT_EQ(utf8::truncate(s, 100), s);
  // The string is 7 bytes long. A limit of 3 falls inside é and backs up to 2; a limit of 6 falls
  // inside € and backs up to 4.
  EXPECT_EQ(utf8::truncate(s, 3), "ab");
  EXPECT_EQ(utf8::truncate(s, 4), "ab\xC3\xA9");
  EXPECT_EQ(utf8::truncate(s, 6), "ab\xC3\xA9");
  EXPECT_EQ(utf8::truncate(s, 0), "");
  // Bytes that form no character do not make it back up: the limit of 2 is used as it stands.
  EXPECT_EQ(utf8::truncate("\xFF\xFFz", 2), "\xFF\xFF");
}

int frees = 0;
struct Thing {};
void free_thing(Thing* t) {
  ++frees;
  delete t;
}

TEST(Handle, FreesOnceAndNeverNull) {
  {
    Handle<Thing, free_thing> a(new Thing);
    Handle<Thing, free_thing> b;  // null: never freed
    Handle<Thing, free_thing> c = std::move(a);
  }
  // Three handles were destroyed, but the move left the pointer with c alone.
  EXPECT_EQ(frees, 1);
}

TEST(UniqueFd, ClosesOnResetAndMove) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  UniqueFd a(raw);
  UniqueFd b = std::move(a);
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), raw);
  b.reset();
  // F_GETFD fails on a number that is not open, so nothing may open a descriptor between the reset
  // and this call.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed
}

}  // namespace
}  // namespace trellicast
