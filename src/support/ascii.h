// ASCII case for protocol text (header names, scheme and host names), where case is defined on
// ASCII letters only and every other byte compares as itself, whatever the locale.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace quarn {

inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with its ASCII letters in lower case.
inline std::string to_ascii_lower(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), ascii_lower);
  return lowered;
}

// Whether `a` and `b` are equal when ASCII case is ignored.
inline bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

}  // namespace quarn
