// Line starts of a text, and the lookup from a byte offset to its line. The syntax layer counts
// 1-based lines and byte columns at line feeds only; the language server breaks lines wherever
// its protocol does. Both read the same table.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace quarn {

// Which bytes end a line.
enum class LineBreaks {
  LineFeed,  // "\n" only; a carriage return stays part of its line's text
  Any,       // "\n", "\r\n" and a lone "\r"
};

// A 1-based line and 1-based column, the column counted in bytes.
struct LineCol {
  std::size_t line = 1;
  std::size_t column = 1;

  friend bool operator==(const LineCol&, const LineCol&) = default;
};

// The line-start table of one text: one pass to build, a binary search per lookup. Lines are
// 0-based here. The text is viewed, not copied: it must outlive the table.
class LineTable {
 public:
  LineTable(std::string_view text, LineBreaks breaks);

  std::string_view text() const { return text_; }
  std::size_t line_count() const { return starts_.size(); }

  // The line holding byte `offset`; an offset at or past the text's end lies on the last line.
  std::size_t line_of(std::size_t offset) const;

  // The offset of line `line`'s first byte (`line` < line_count()).
  std::size_t start(std::size_t line) const { return starts_[line]; }

  // The offset of line `line`'s terminator, or the text's end for the last line.
  std::size_t end(std::size_t line) const;

  // The 1-based line and byte column of `offset`.
  LineCol line_col(std::size_t offset) const;

 private:
  std::string_view text_;
  LineBreaks breaks_;
  std::vector<std::size_t> starts_;  // 0, then one past every line terminator, ascending
};

// The 1-based line and byte column of `offset` (clamped to the text's length), lines broken at
// line feeds. One scan and no table: for a single lookup, such as a reader's error position.
LineCol line_col_at(std::string_view text, std::size_t offset);

}  // namespace quarn
