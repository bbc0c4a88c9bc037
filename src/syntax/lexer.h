// The lexer: one forward pass over the bytes of a source text, producing every token and every
// lexical diagnostic. The parser pulls tokens from a Lexer one at a time and keeps only two of
// them, so a program's tokens never exist all at once; tokenize() collects them for tools and
// tests that want the whole list.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "syntax/diagnostic.h"
#include "syntax/token.h"

namespace quarn::syntax {

// Produces the tokens of one text on demand. Token texts view the text, which must outlive the
// lexer and its tokens. It never stops early: every problem becomes a diagnostic plus a
// recovery token (or a skipped byte).
class Lexer {
 public:
  // Lexes `text`; every span is shifted by `base_offset`, so the text of a string
  // interpolation can be lexed with true source positions.
  explicit Lexer(std::string_view text, std::size_t base_offset = 0)
      : text_(text), base_(base_offset) {}

  // The next token: one Eof token at the end of the text, and Eof again on every later call.
  Token next();

  // The diagnostics of the tokens produced so far, in source order.
  const std::vector<Diagnostic>& diagnostics() const { return diagnostics_; }
  std::vector<Diagnostic> take_diagnostics() { return std::move(diagnostics_); }

 private:
  Span span(std::size_t start, std::size_t end) const { return {base_ + start, base_ + end}; }
  char at(std::size_t p) const { return p < text_.size() ? text_[p] : '\0'; }
  bool has(std::size_t p) const { return p < text_.size(); }
  Token make(TokenKind kind, std::size_t start) const;
  void error(std::string message, std::size_t start, std::size_t end);
  std::size_t word_end(std::size_t from) const;

  // Each reads one token starting at `pos_` into `token`; false when the bytes make none.
  bool lex_string(Token& token);
  bool lex_env_var(Token& token);
  bool lex_word(Token& token);
  bool lex_number(Token& token);
  bool lex_float(std::size_t start, Token& token);
  bool lex_punctuation(Token& token);

  std::string_view text_;
  std::size_t base_;     // added to every offset into `text_`
  std::size_t pos_ = 0;  // offset into `text_` of the next unread byte
  std::vector<Diagnostic> diagnostics_;
};

struct LexResult {
  std::vector<Token> tokens;  // always ends with one Eof token
  std::vector<Diagnostic> diagnostics;
};

// Every token of `text` at once (a Lexer run to its end); spans shifted by `base_offset`.
LexResult tokenize(std::string_view text, std::size_t base_offset = 0);

}  // namespace quarn::syntax
