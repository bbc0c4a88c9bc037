// "Did you mean" suggestions for misspelt names, by optimal string alignment distance.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::syntax {

// The optimal string alignment distance between `a` and `b` (insertions, deletions,
// substitutions and transpositions of adjacent characters, each substring edited at most once),
// counted over Unicode scalar values.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The first candidate in `candidates` closest to `name`, if its distance is within the
// threshold for their lengths (1 up to 5 bytes, 2 up to 8 bytes, 3 beyond).
std::optional<std::string> suggest_similar(std::string_view name,
                                           const std::vector<std::string>& candidates);

}  // namespace quarn::syntax
