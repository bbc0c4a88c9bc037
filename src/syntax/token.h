// Tokens of the quarn language. The order of TokenKind is relied on: the keywords form one
// contiguous run (Endpoint..Null), every kind from Endpoint to Slash has a fixed source form,
// and the comparison kinds EqEq..Ge map to BinOp by subtracting kComparisonToBinOp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "syntax/source.h"

namespace quarn::syntax {

// Keep in step with kFixedText in token.cpp.
enum class TokenKind : std::uint8_t {
  Int,
  Float,
  Str,
  Duration,
  Ident,
  EnvVar,
  // keywords
  Endpoint,
  Type,
  Contract,
  Flow,
  Fetch,
  Parallel,
  Match,
  Mock,
  Test,
  Using,
  Assert,
  Let,
  Log,
  Return,
  Params,
  Server,
  Route,
  Budget,
  Where,
  Retry,
  Wait,
  Then,
  In,
  By,
  Asc,
  Desc,
  And,
  Or,
  Not,
  True,
  False,
  Null,
  // punctuation
  LBrace,
  RBrace,
  LParen,
  RParen,
  LBracket,
  RBracket,
  Comma,
  Colon,
  Dot,
  DotDot,
  Ellipsis,
  Arrow,
  FatArrow,
  Pipe,
  Question,
  Assign,
  EqEq,
  NotEq,
  Lt,
  Le,
  Gt,
  Ge,
  Plus,
  Minus,
  Star,
  Slash,
  Eof,
};

// Subtracted from a comparison kind (EqEq..Ge) gives the BinOp with the same operator.
inline constexpr int kComparisonToBinOp = 51;

inline bool is_keyword(TokenKind kind) {
  return kind >= TokenKind::Endpoint && kind <= TokenKind::Null;
}

inline bool is_comparison(TokenKind kind) {
  return kind >= TokenKind::EqEq && kind <= TokenKind::Ge;
}

// The fixed source form of a keyword or punctuation `kind`; "<value>" for every other kind.
std::string_view token_kind_text(TokenKind kind);

// The keyword spelled `word`, or Ident when it is not a keyword.
TokenKind keyword_kind(std::string_view word);

// One token. Only the payload field that belongs to `kind` is meaningful: `text` for Str (the
// raw text between the quotes), Ident and EnvVar (the name without "$"); `int_value` for Int;
// `float_value` for Float; `millis` for Duration. `text` views the source text, which must
// outlive the token.
struct Token {
  TokenKind kind = TokenKind::Eof;
  Span span;
  std::string_view text;
  union {  // by kind; a 10 MB program has millions of tokens, so they are kept small
    std::int64_t int_value = 0;
    double float_value;
    std::uint64_t millis;
  };

  // The phrase used after "expected" and "found" in parser messages.
  std::string describe() const;
};

// The phrase for a token of `kind` without payload, as in "expected `}`".
std::string describe_kind(TokenKind kind);

}  // namespace quarn::syntax
