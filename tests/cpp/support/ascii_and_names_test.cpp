// ASCII case for protocol text, the ordered name set and the name table.
#include <gtest/gtest.h>

#include "support/ascii.h"
#include "support/name_set.h"
#include "support/name_table.h"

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

// The table searches a short list and switches to a hash index as it grows: every name must be
// found with its own value on both sides of the switch, and a name added again keeps its place.
TEST(NameTable, FindsEveryNameBeforeAndAfterItIndexes) {
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    names.push_back("name_" + std::to_string(i));
  }
  NameTable<int> table;
  for (std::size_t count = 0; count < names.size(); ++count) {
    EXPECT_TRUE(table.insert_or_assign(names[count], static_cast<int>(count)));
    for (std::size_t i = 0; i <= count; ++i) {
      const int* value = table.find(names[i]);
      ASSERT_NE(value, nullptr) << names[i] << " after " << count + 1 << " names";
      EXPECT_EQ(*value, static_cast<int>(i));
    }
    EXPECT_EQ(table.find("name_x"), nullptr);
  }
  EXPECT_FALSE(table.insert_or_assign(names[3], 300));
  table[names[39]] += 1;
  table["late"] = 7;
  EXPECT_EQ(*table.find(names[3]), 300);
  EXPECT_EQ(*table.find(names[39]), 40);
  ASSERT_EQ(table.size(), 41u);
  EXPECT_EQ(table.entries()[3].first, "name_3");
  EXPECT_EQ(table.entries().back().first, "late");
}

}  // namespace
}  // namespace quarn
