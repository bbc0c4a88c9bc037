// The source formatter behind `quarn fmt` and the language server: rewrites a program's text in
// the one canonical layout while keeping its comments where they were. It only ever changes the
// white space between tokens, so the formatted text holds exactly the same tokens in the same
// order, and (line breaks carrying no meaning in quarn) the same program.
//
// The layout: one space or none between two tokens by a fixed table; line breaks where the
// author put them, plus a break before every element of a multi-line block or list; two spaces
// of indentation per open multi-line bracket and two more for a continued line; at most one
// blank line in a row; a line feed at the end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "syntax/diagnostic.h"

namespace quarn::syntax {

struct FormatResult {
  std::string text;                     // the formatted text; empty when not formatted
  std::vector<Diagnostic> diagnostics;  // the syntax errors that kept the text from formatting

  bool formatted() const { return diagnostics.empty(); }
};

// `text` in canonical layout. A text with syntax errors (the lexer's or the parser's) is not
// formatted: the result carries those errors and no text. Formatting a formatted text gives it
// back unchanged.
FormatResult format_source(std::string_view text);

}  // namespace quarn::syntax
