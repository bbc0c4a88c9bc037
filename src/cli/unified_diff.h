// Unified diffs of two texts, line by line, for `quarn fmt --diff`.
#pragma once

#include <string>
#include <string_view>

namespace quarn::cli {

// The unified diff (three lines of context) that turns `before` into `after`, headed
// "--- a/NAME" and "+++ b/NAME" for `name`; empty when the texts are equal. Past a few thousand
// changed lines the differing middle (between the common head and tail) becomes one hunk, so the
// work stays bounded for any input.
std::string unified_diff(std::string_view before, std::string_view after, const std::string& name);

}  // namespace quarn::cli
