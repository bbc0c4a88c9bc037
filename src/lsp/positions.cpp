// Byte offsets and protocol positions. Texts reach the server as JSON strings whose UTF-8 the
// reader validates, so every lead byte starts a well-formed sequence.
#include "lsp/positions.h"

#include <algorithm>

#include "support/utf8.h"

namespace quarn::lsp {
namespace {

// UTF-16 code units of the character that `length` bytes of UTF-8 encode: two for the four-byte
// forms, which lie past the Basic Multilingual Plane.
std::size_t utf16_units(std::size_t length) {
  return length == 4 ? 2 : 1;
}

}  // namespace

LineIndex::LineIndex(std::string_view text) : lines_(text, LineBreaks::Any) {}

Position LineIndex::position(std::size_t offset) const {
  std::string_view text = lines_.text();
  offset = std::min(offset, text.size());
  std::size_t line = lines_.line_of(offset);
  std::size_t units = 0;
  std::size_t i = lines_.start(line);
  while (i < offset) {
    std::size_t length = utf8_sequence_length(static_cast<unsigned char>(text[i]));
    if (i + length > offset) {
      break;
    }
    units += utf16_units(length);
    i += length;
  }
  return Position{line, units};
}

std::size_t LineIndex::offset(Position position) const {
  std::string_view text = lines_.text();
  if (position.line >= lines_.line_count()) {
    return text.size();
  }
  std::size_t i = lines_.start(position.line);
  std::size_t end = lines_.end(position.line);
  std::size_t units = 0;
  while (i < end && units < position.character) {
    std::size_t length = utf8_sequence_length(static_cast<unsigned char>(text[i]));
    std::size_t width = utf16_units(length);
    if (units + width > position.character) {
      break;
    }
    units += width;
    i = std::min(i + length, end);
  }
  return i;
}

}  // namespace quarn::lsp
