// The lexer: one forward pass over the bytes of a source text, producing every token and every
// lexical diagnostic. It never stops early; the token list always ends with one Eof token.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "syntax/diagnostic.h"
#include "syntax/token.h"

namespace quarn::syntax {

struct LexResult {
  std::vector<Token> tokens;
  std::vector<Diagnostic> diagnostics;
};

// Tokenizes `text`. Every span is shifted by `base_offset`, so the text of a string
// interpolation can be lexed with true source positions. Token texts view `text`.
LexResult tokenize(std::string_view text, std::size_t base_offset = 0);

}  // namespace quarn::syntax
