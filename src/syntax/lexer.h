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
  Token next() {
    Token token;
    next(token);
    return token;
  }
  // The same, written into `token`: the parser reads into the token it keeps, so that a token
  // is not built in one place and copied to another, once per token of the program.
  void next(Token& token);

  // The diagnostics of the tokens produced so far, in source order.
  const std::vector<Diagnostic>& diagnostics() const { return diagnostics_; }
  std::vector<Diagnostic> take_diagnostics() { return std::move(diagnostics_); }

  // ---- path text ----
  // A path is not made of tokens: after each `/` the parser reads its literal text straight
  // from the source, so `user-profiles`, `robots.txt` or `007` stay exactly as written.

  // Moves the reading position back to source offset `offset` (spans' coordinates) and drops
  // the diagnostics from the `diagnostic_count`-th on, which belonged to text read again now.
  void rewind(std::size_t offset, std::size_t diagnostic_count);
  // The byte at the reading position plus `ahead`, or '\0' past the end.
  char peek_byte(std::size_t ahead = 0) const { return at(pos_ + ahead); }
  // Skips one byte (a path's `/`) and returns its span.
  Span skip_byte();
  // Reads the literal text of a path segment at the reading position: everything up to white
  // space, one of `/ { } ? # | , ( ) [ ] "`, an arrow `->` or the end; empty when nothing is
  // there. The span of what was read; no diagnostic, whatever the bytes.
  Span read_path_text();
  // The source text under `span`.
  std::string_view source_text(Span span) const {
    return text_.substr(span.start - base_, span.end - span.start);
  }
  // Whether a line break lies between source offsets `from` and `to`.
  bool has_line_break(std::size_t from, std::size_t to) const;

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
  std::size_t exponent_end(std::size_t from) const;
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

// Replaces the tokens inside each of `paths` (sorted by start, not overlapping) with a single
// Slash token spanning the whole path: tokenize() reads a path's text as ordinary tokens, which
// it is not (`user-profiles` is one piece of text, not a subtraction).
void merge_path_tokens(std::vector<Token>& tokens, const std::vector<Span>& paths);

}  // namespace quarn::syntax
