// Byte spans and the mapping from byte offsets to 1-based lines and columns. Every token, tree
// node and diagnostic carries a Span; Source turns spans into positions for rendering.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/line_table.h"

namespace quarn::syntax {

// A half-open range [start, end) of byte offsets into one source text; start == end is an
// empty span, used for the end of input.
struct Span {
  std::size_t start = 0;  // offset of the first byte covered
  std::size_t end = 0;    // offset one past the last byte covered

  friend bool operator==(const Span&, const Span&) = default;
};

// A 1-based line and 1-based column, the column counted in bytes.
using LineCol = quarn::LineCol;

// A source text with its display name and line-start table. Only line feeds break lines; a
// carriage return stays part of its line's text. The text is viewed, not copied: it must
// outlive the Source.
class Source {
 public:
  Source(std::string_view text, std::string name);

  std::string_view text() const { return lines_.text(); }
  const std::string& name() const { return name_; }

  // The line and column of byte `offset`; an offset equal to the text length lies on the last
  // line.
  LineCol line_col(std::size_t offset) const;

  // The text of 1-based line `line`, without its terminating line feed.
  std::string_view line_text(std::size_t line) const;

 private:
  std::string name_;
  LineTable lines_;
};

}  // namespace quarn::syntax
