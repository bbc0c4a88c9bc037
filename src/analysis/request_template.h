// Request paths prepared once, when the plans are lowered (PathTemplate in plan.h): literal text
// encoded as it is sent, parameters left as holes. Building a request's path is then appending
// text and encoding the holes' values, with nothing re-encoded.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "analysis/plan.h"
#include "syntax/program.h"

namespace quarn::analysis {

// The template of `path`, whose parameter expressions live in the tree `tree` keeps alive.
PathTemplate path_template(const syntax::Path& path, const std::shared_ptr<const void>& tree);

// Appends the literal text of a path segment as written in a program to `out`: ASCII letters,
// digits, "-._~!*+;=:@&'" and "%" followed by two hexadecimal digits (an escape already made)
// unchanged, every other byte as "%" and two upper-case hexadecimal digits.
void append_path_text(std::string& out, std::string_view text);

}  // namespace quarn::analysis
