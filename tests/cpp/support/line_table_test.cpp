// Line tables under both kinds of line break, and the one-off lookup.
#include "support/line_table.h"

#include <gtest/gtest.h>

namespace quarn {
namespace {

TEST(LineTable, LineFeedsOnlyOrEveryBreak) {
  const std::string_view text = "a\r\nb\rc\n\nd";
  LineTable feeds(text, LineBreaks::LineFeed);
  EXPECT_EQ(feeds.line_count(), 4u);
  EXPECT_EQ(feeds.line_col(5), (LineCol{2, 3}));  // "b\rc": the carriage return stays
  EXPECT_EQ(feeds.end(0), 2u);                    // the line feed, after the "\r"
  EXPECT_EQ(feeds.line_col(text.size()), (LineCol{4, 2}));

  LineTable any(text, LineBreaks::Any);
  EXPECT_EQ(any.line_count(), 5u);
  EXPECT_EQ(any.end(0), 1u);  // "\r\n" ends the line at its "\r"
  EXPECT_EQ(any.line_of(2), 0u);
  EXPECT_EQ(any.line_of(5), 2u);  // after the lone "\r"
  EXPECT_EQ(any.start(3), 7u);    // the empty line
  EXPECT_EQ(any.end(3), 7u);
  EXPECT_EQ(any.end(4), text.size());
  EXPECT_EQ(LineTable("", LineBreaks::Any).line_col(0), (LineCol{1, 1}));
}

TEST(LineTable, OneOffLookupAgreesWithTheTable) {
  const std::string_view text = "ab\né\n\nxyz";
  LineTable table(text, LineBreaks::LineFeed);
  for (std::size_t offset = 0; offset <= text.size(); ++offset) {
    EXPECT_EQ(line_col_at(text, offset), table.line_col(offset)) << offset;
  }
  EXPECT_EQ(line_col_at(text, 1000), table.line_col(text.size()));  // clamped
}

}  // namespace
}  // namespace quarn
