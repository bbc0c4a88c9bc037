// Positions as the Language Server Protocol counts them: 0-based lines and, within a line,
// UTF-16 code units. quarn counts bytes; LineIndex converts between the two for one text.
#pragma once

#include <cstddef>
#include <string_view>

#include "support/line_table.h"

namespace quarn::lsp {

struct Position {
  std::size_t line = 0;       // 0-based
  std::size_t character = 0;  // UTF-16 code units from the line's start

  friend bool operator==(const Position&, const Position&) = default;
};

// The line starts of a text. Lines end at "\n", "\r\n" or a lone "\r", as the protocol says.
// The text is viewed, not copied: it must outlive the index.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text);

  // The position of byte `offset` (clamped to the text's length). An offset inside a UTF-8
  // sequence counts as the start of that character.
  Position position(std::size_t offset) const;

  // The byte offset of `position`: a line past the last means the end of the text, a character
  // past the line's end means the end of the line, and one inside a surrogate pair means the
  // start of that character.
  std::size_t offset(Position position) const;

 private:
  LineTable lines_;
};

}  // namespace quarn::lsp
