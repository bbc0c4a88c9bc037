// The line-start table and its lookups.
#include "support/line_table.h"

#include <algorithm>

namespace quarn {

// Scans the text once into an ascending list of line starts, which line_of() searches by bisection
// and end() and line_col() index. The break mode chosen here also decides how end() trims a line.
// line_col_at() uses no table and recounts line feeds, so it matches line_col() on a LineFeed
// table.
LineTable::LineTable(std::string_view text, LineBreaks breaks) : text_(text), breaks_(breaks) {
  starts_.push_back(0);
  if (breaks == LineBreaks::LineFeed) {
    for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
      starts_.push_back(i + 1);
    }
    return;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    // In "a\r\nb" the "\r" is passed over and the "\n" adds start 3, so the pair ends one line.
    // The size test comes first to keep text[i + 1] in range.
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      starts_.push_back(i + 1);
    }
  }
}

std::size_t LineTable::line_of(std::size_t offset) const {
  // The greatest line start that is <= offset.
  auto after = std::upper_bound(starts_.begin(), starts_.end(), offset);
  return static_cast<std::size_t>(after - starts_.begin()) - 1;
}

std::size_t LineTable::end(std::size_t line) const {
  if (line + 1 >= starts_.size()) {
    return text_.size();
  }
  std::size_t end = starts_[line + 1] - 1;  // the "\n" or the lone "\r"
  // The comparison with the line's start keeps end - 1 from wrapping when the text opens with
  // "\n".
  if (breaks_ == LineBreaks::Any && text_[end] == '\n' && end > starts_[line] &&
      text_[end - 1] == '\r') {
    --end;
  }
  return end;
}

LineCol LineTable::line_col(std::size_t offset) const {
  std::size_t line = line_of(offset);
  return LineCol{line + 1, offset - starts_[line] + 1};
}

LineCol line_col_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  // A line feed at `offset` itself is left out, so it belongs to the line it ends.
  std::string_view before = text.substr(0, offset);
  std::size_t lines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  std::size_t last = before.rfind('\n');
  std::size_t line_start = last == std::string_view::npos ? 0 : last + 1;
  return LineCol{lines + 1, offset - line_start + 1};
}

}  // namespace quarn
