// Line-start table and position lookup: one pass to build, a binary search per lookup.
#include "syntax/source.h"

#include <algorithm>

namespace quarn::syntax {

Source::Source(std::string_view text, std::string name) : text_(text), name_(std::move(name)) {
  line_starts_.push_back(0);
  for (std::size_t i = 0; i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      line_starts_.push_back(i + 1);
    }
  }
}

LineCol Source::line_col(std::size_t offset) const {
  // The greatest line start that is <= offset.
  auto after = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
  std::size_t index = static_cast<std::size_t>(after - line_starts_.begin()) - 1;
  return {index + 1, offset - line_starts_[index] + 1};
}

std::string_view Source::line_text(std::size_t line) const {
  std::size_t index = line - 1;
  std::size_t start = line_starts_[index];
  std::size_t end = index + 1 < line_starts_.size() ? line_starts_[index + 1] - 1 : text_.size();
  return text_.substr(start, end - start);
}

}  // namespace quarn::syntax
