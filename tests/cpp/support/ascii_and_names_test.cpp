// ASCII case for protocol text, and the ordered name set.
#include <gtest/gtest.h>

#include "support/ascii.h"
#include "support/name_set.h"

namespace quarn {
namespace {

TEST(AsciiCase, OnlyAsciiLettersChange) {
  // Bytes past ASCII (Latin-1 "À" is 0xC0, UTF-8 "É" is C3 89) stay as they are in any locale.
  EXPECT_EQ(to_ascii_lower("Content-TYPE \xC0 \xC3\x89 @[`{"), "content-type \xC0 \xC3\x89 @[`{");
  EXPECT_TRUE(equals_ignoring_ascii_case("X-Request-ID", "x-request-id"));
  EXPECT_FALSE(equals_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(equals_ignoring_ascii_case("gzip", "gzip "));
  EXPECT_FALSE(equals_ignoring_ascii_case("@", "`"));  // 0x40 and 0x60 differ by the case bit
}

TEST(NameSet, KeepsFirstInsertionOrderAndSortsByBytes) {
  NameSet names;
  for (const char* name : {"zeta", "\xC3\xA9t\xC3\xA9", "Beta", "alpha", "zeta", "Beta"}) {
    names.insert(name);
  }
  EXPECT_EQ(names.in_order(),
            (std::vector<std::string>{"zeta", "\xC3\xA9t\xC3\xA9", "Beta", "alpha"}));
  EXPECT_EQ(names.sorted(),
            (std::vector<std::string>{"Beta", "alpha", "zeta", "\xC3\xA9t\xC3\xA9"}));
  EXPECT_TRUE(names.contains("alpha"));
  EXPECT_FALSE(names.contains("Alpha"));
}

}  // namespace
}  // namespace quarn
