// String literals: the lexer keeps their raw text, and here it is decoded into text parts
// (escapes, `{{` and `}}`) and interpolations. The text of an interpolation is lexed again
// with its true source offset by a fresh lexer and parser, so its expression carries real
// source positions. A bad interpolation costs one diagnostic; the string is still produced.
#include "syntax/lexer.h"
#include "syntax/parser_state.h"

namespace quarn::syntax {
namespace {

// The escaped character a backslash followed by `c` stands for.
char unescape(char c) {
  switch (c) {
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return c;
  }
}

// The end of the interpolation whose text starts at `from`: the index of the `}` that closes
// the first level, or raw.size() when the literal ends first.
std::size_t interpolation_end(std::string_view raw, std::size_t from) {
  std::size_t open = 1;
  for (std::size_t i = from; i < raw.size(); ++i) {
    if (raw[i] == '{') {
      ++open;
    } else if (raw[i] == '}' && --open == 0) {
      return i;
    }
  }
  return raw.size();
}

}  // namespace

// string := Str, decoded into parts
Expr Parser::parse_string_literal(const Token& token) {
  std::string_view raw = token.text;
  // Raw text starts after the opening quote. Only ASCII bytes are special here, so decoding
  // byte by byte equals decoding by characters: the bytes of a multi-byte character are
  // copied through one by one.
  std::size_t raw_offset = token.span.start + 1;
  ListBuilder<StrPart> parts(*this);
  std::string pending;
  auto flush = [&]() {
    if (!pending.empty()) {
      parts.push(StrPart{StrPart::Text{std::move(pending)}});
      pending.clear();
    }
  };
  std::size_t i = 0;
  while (i < raw.size()) {
    // Ordinary bytes are copied a run at a time: most literals are one run.
    std::size_t run_end = i;
    while (run_end < raw.size() && raw[run_end] != '\\' && raw[run_end] != '{' &&
           raw[run_end] != '}') {
      ++run_end;
    }
    pending.append(raw, i, run_end - i);
    i = run_end;
    if (i == raw.size()) {
      break;
    }
    char c = raw[i];
    char next = i + 1 < raw.size() ? raw[i + 1] : '\0';
    if (c == '\\') {
      if (i + 1 < raw.size()) {
        pending += unescape(next);
      }
      i += 2;  // a backslash that ends the literal is dropped
    } else if (next == c) {
      // `{{` or `}}`
      pending += c;
      i += 2;
    } else if (c == '{') {
      flush();
      std::size_t inner_start = i + 1;
      std::size_t end = interpolation_end(raw, inner_start);
      std::string_view inner = raw.substr(inner_start, end - inner_start);
      if (auto expr = parse_interpolated(inner, raw_offset + inner_start)) {
        parts.push(StrPart{StrPart::Interp{std::move(*expr)}});
      } else {
        error("invalid interpolation `{" + std::string(inner) + "}` in string literal", token.span);
      }
      i = end + 1;
    } else {
      pending += c;
      ++i;
    }
  }
  flush();
  Expr::Str str{parts.take()};
  if (str.parts.empty()) {  // "" and a literal whose only interpolation failed
    str.parts.push_back(StrPart{StrPart::Text{}});
  }
  return Expr{std::move(str), token.span};
}

// The expression of the interpolation text `inner`, which starts at source offset `offset`;
// nothing when it does not lex and parse cleanly as exactly one expression.
std::optional<Expr> Parser::parse_interpolated(std::string_view inner, std::size_t offset) {
  Lexer lexer(inner, offset);
  Parser inner_parser(lexer, depth_);
  std::optional<Expr> expr = inner_parser.parse_interpolation();
  // A lexical error makes the interpolation invalid whatever the parse gives. A parse that
  // succeeds has read up to Eof, so by then the lexer has seen the whole text. This also keeps
  // string literals out of interpolations: a quote inside a literal's raw text always follows
  // a backslash, which does not lex.
  if (!lexer.diagnostics().empty()) {
    return std::nullopt;
  }
  return expr;
}

// interpolation := expr, followed by nothing
std::optional<Expr> Parser::parse_interpolation() {
  Nesting nesting(*this);
  if (!nesting.enter()) {
    return std::nullopt;
  }
  auto expr = parse_expr();
  if (!expr || !diagnostics_.empty() || !at(TokenKind::Eof)) {
    return std::nullopt;
  }
  return expr;
}

}  // namespace quarn::syntax
