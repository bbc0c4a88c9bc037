// Byte offsets and protocol positions. Texts reach the server as JSON strings whose UTF-8 the
// reader validates, so every lead byte starts a well-formed sequence.
#include "lsp/positions.h"

#include <algorithm>

namespace quarn::lsp {
namespace {

// The length of the UTF-8 sequence that `lead` starts; 1 for a stray continuation byte.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) {
    return 4;
  }
  if (lead >= 0xE0) {
    return 3;
  }
  if (lead >= 0xC0) {
    return 2;
  }
  return 1;
}

}  // namespace

LineIndex::LineIndex(std::string_view text) : text_(text) {
  starts_.push_back(0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      starts_.push_back(i + 1);
    }
  }
}

std::size_t LineIndex::line_end(std::size_t line) const {
  if (line + 1 >= starts_.size()) {
    return text_.size();
  }
  std::size_t end = starts_[line + 1] - 1;  // the "\n" or the lone "\r"
  if (text_[end] == '\n' && end > starts_[line] && text_[end - 1] == '\r') {
    --end;
  }
  return end;
}

Position LineIndex::position(std::size_t offset) const {
  offset = std::min(offset, text_.size());
  auto after = std::upper_bound(starts_.begin(), starts_.end(), offset);
  std::size_t line = static_cast<std::size_t>(after - starts_.begin()) - 1;
  std::size_t units = 0;
  std::size_t i = starts_[line];
  while (i < offset) {
    std::size_t length = sequence_length(static_cast<unsigned char>(text_[i]));
    if (i + length > offset) {
      break;
    }
    units += length == 4 ? 2 : 1;
    i += length;
  }
  return Position{line, units};
}

std::size_t LineIndex::offset(Position position) const {
  if (position.line >= starts_.size()) {
    return text_.size();
  }
  std::size_t i = starts_[position.line];
  std::size_t end = line_end(position.line);
  std::size_t units = 0;
  while (i < end && units < position.character) {
    std::size_t length = sequence_length(static_cast<unsigned char>(text_[i]));
    std::size_t width = length == 4 ? 2 : 1;
    if (units + width > position.character) {
      break;
    }
    units += width;
    i = std::min(i + length, end);
  }
  return i;
}

}  // namespace quarn::lsp
