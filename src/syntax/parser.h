// The parser: a hand-written recursive-descent parser over the lexer's tokens that builds the
// program model and reports syntax errors as diagnostics. It never aborts: a failed declaration
// or top-level statement is reported, dropped, and parsing resumes at the next synchronising
// token, so one call reports many errors.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "syntax/diagnostic.h"
#include "syntax/program.h"

namespace quarn::syntax {

// How deeply constructs may nest (parentheses, lists, records, blocks, matches, prefix
// operators, types, patterns, string interpolations, and the length of operator and postfix
// chains, which also deepen the tree). Past it the construct fails with a diagnostic, so no
// pass over the tree can overflow the native stack.
inline constexpr std::size_t kMaxNesting = 256;

struct ParseResult {
  Program program;
  std::vector<Diagnostic> diagnostics;  // the lexer's first, then the parser's
};

// Parses the whole of `text`.
ParseResult parse(std::string_view text);

}  // namespace quarn::syntax
