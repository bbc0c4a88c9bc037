// Positions, rendering with source excerpts, and name suggestions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "syntax/render.h"
#include "syntax/source.h"
#include "syntax/suggest.h"

namespace quarn::syntax {
namespace {

TEST(Source, LineAndColumnCountBytesAndOnlyLineFeeds) {
  // Byte offsets: a 0, b 1, carriage return 2, line feed 3, é 4 and 5, line feed 6, x 7, line feed
  // 8. The text ends at 9, which counts as a fourth, empty line.
  Source source("ab\r\né\nx\n", "<t>");
  EXPECT_EQ(source.line_col(0), (LineCol{1, 1}));
  EXPECT_EQ(source.line_col(3), (LineCol{1, 4}));  // the line feed itself
  EXPECT_EQ(source.line_col(4), (LineCol{2, 1}));
  EXPECT_EQ(source.line_col(6), (LineCol{2, 3}));  // after the two bytes of é
  EXPECT_EQ(source.line_col(9), (LineCol{4, 1}));  // end of text: the empty last line
  // The excerpt drops the line feed but keeps the carriage return.
  EXPECT_EQ(source.line_text(1), "ab\r");
  EXPECT_EQ(source.line_text(4), "");
}

TEST(Render, Layouts) {
  struct Row {
    const char* name;
    std::string text;
    Diagnostic diagnostic;
    std::string expected;
  };
  // Twelve lines give a two-digit line number, which widens the gutter of every row in the
  // excerpt.
  std::string twelve_lines;
  for (int i = 1; i <= 12; ++i) {
    twelve_lines += "line" + std::to_string(i) + "\n";
  }
  const Row rows[] = {
      {"worked example", "let a = 1\nlet b = #\n",
       Diagnostic::error("unexpected character `#`", {18, 19}),
       "error: unexpected character `#`\n  --> <python>:2:9\n  |\n2 | let b = #\n"
       "  |         ^\n\n"},
      {"end of text after a final line feed", "x\n", Diagnostic::error("expected `}`", {2, 2}),
       "error: expected `}`\n  --> <python>:2:1\n  |\n2 | \n  | ^\n\n"},
      {"wide gutter, long span, every extra line", twelve_lines,
       Diagnostic::warning("w", {twelve_lines.find("line12"), twelve_lines.size() + 3})
           .with_related({0, 1}, "first here")
           .with_help("try this")
           .with_note("because"),
       "warning: w\n  --> <python>:12:1\n   |\n12 | line12\n   | ^^^^^^^^^^\n"
       "   = at <python>:1:1: first here\n   = help: try this\n   = note: because\n\n"},
      {"carriage return stays in the excerpt", "ab\r\n", Diagnostic::error("m", {1, 2}),
       "error: m\n  --> <python>:1:2\n  |\n1 | ab\r\n  |  ^\n\n"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(render_diagnostics({row.diagnostic}, row.text, "<python>"), row.expected) << row.name;
  }
  EXPECT_EQ(render_diagnostics({}, "x", "<python>"), "");
}

TEST(Suggest, DistanceAndThresholds) {
  // Swapping two neighbouring characters costs 1, not 2.
  EXPECT_EQ(edit_distance("lenght", "length"), 1u);
  EXPECT_EQ(edit_distance("", "abc"), 3u);
  EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
  EXPECT_EQ(edit_distance("ca", "abc"), 3u);  // optimal string alignment, not full Damerau
  EXPECT_EQ(edit_distance("é", "e"), 1u);     // scalar values, not bytes

  EXPECT_EQ(suggest_similar("lenght", {"length"}), "length");
  // A distance of 2 is too far for a name of two characters.
  EXPECT_EQ(suggest_similar("ab", {"xy"}), std::nullopt);
  EXPECT_EQ(suggest_similar("usr", {"user", "uso"}), "user");  // earlier wins a tie
  EXPECT_EQ(suggest_similar("x", {}), std::nullopt);
  EXPECT_EQ(suggest_similar("endpoints", {"endpoint"}), "endpoint");
  EXPECT_EQ(suggest_similar("abcdefghij", {"abcdefgxyz"}), "abcdefgxyz");  // 3 within 3
  // Replacing "hijk" by "wxyz" takes 4 edits, too many even for 11 characters.
  EXPECT_EQ(suggest_similar("abcdefghijk", {"abcdefgwxyz"}), std::nullopt);
}

TEST(Suggest, HugeNamesStayCheap) {
  // A full distance table for two names this long would have 200000 * 200000, or 40 billion,
  // cells. The first candidate is 1 edit away and the second at least 1000, so the answer is clear
  // without it.
  std::string name(200000, 'a');
  std::string candidate = name;
  candidate[100000] = 'b';
  EXPECT_EQ(suggest_similar(name, {candidate, std::string(199000, 'a')}), candidate);
}

}  // namespace
}  // namespace quarn::syntax
