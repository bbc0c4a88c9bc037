// Position lookup for rendering: the line table does the work.
#include "syntax/source.h"

namespace quarn::syntax {

Source::Source(std::string_view text, std::string name)
    : name_(std::move(name)), lines_(text, LineBreaks::LineFeed) {}

LineCol Source::line_col(std::size_t offset) const {
  return lines_.line_col(offset);
}

std::string_view Source::line_text(std::size_t line) const {
  std::size_t start = lines_.start(line - 1);
  return lines_.text().substr(start, lines_.end(line - 1) - start);
}

}  // namespace quarn::syntax
