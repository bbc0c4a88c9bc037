// Token operations of the parser, and the sub-grammars shared by declarations and statements:
// types, paths and budgets.
#include "syntax/parser_state.h"

namespace quarn::syntax {

Parser::Parser(Lexer& lexer, std::size_t depth)
    : lexer_(lexer), current_(lexer.next()), depth_(depth) {
  next_ = current_.kind == TokenKind::Eof ? current_ : lexer_.next();
}

bool Parser::Nesting::enter() {
  if (parser_.depth_ >= kMaxNesting) {
    parser_.error("nesting deeper than " + std::to_string(kMaxNesting) + " levels is not supported",
                  parser_.peek().span);
    return false;
  }
  ++parser_.depth_;
  ++held_;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Token operations
// ---------------------------------------------------------------------------------------------

Token Parser::advance() {
  Token token = current_;
  prev_span_ = token.span;
  if (current_.kind != TokenKind::Eof) {
    current_ = next_;
    if (next_.kind != TokenKind::Eof) {
      next_ = lexer_.next();
    }
    ++consumed_;
  }
  return token;
}

bool Parser::eat(TokenKind kind) {
  if (!at(kind)) {
    return false;
  }
  advance();
  return true;
}

bool Parser::expect(TokenKind kind) {
  if (at(kind)) {
    advance();
    return true;
  }
  error("expected " + describe_kind(kind) + ", found " + peek().describe(), peek().span);
  return false;
}

std::optional<NameToken> Parser::expect_ident() {
  if (at(TokenKind::Ident)) {
    Token token = advance();
    return NameToken{token.text, token.span};
  }
  error("expected an identifier, found " + peek().describe(), peek().span);
  return std::nullopt;
}

std::optional<NameToken> Parser::expect_name() {
  if (at(TokenKind::Ident)) {
    return expect_ident();
  }
  if (is_keyword(peek().kind)) {
    Token token = advance();
    return NameToken{token_kind_text(token.kind), token.span};
  }
  error("expected a name, found " + peek().describe(), peek().span);
  return std::nullopt;
}

void Parser::error(std::string message, Span span) {
  diagnostics_.push_back(Diagnostic::error(std::move(message), span));
}

// ---------------------------------------------------------------------------------------------
// Types
// ---------------------------------------------------------------------------------------------

// type := primary_type (`|` primary_type)*
std::optional<TypeRef> Parser::parse_type() {
  auto first = parse_primary_type();
  if (!first) {
    return std::nullopt;
  }
  if (!at(TokenKind::Pipe)) {
    return first;
  }
  TypeRef::Union group;
  group.members.push_back(std::move(*first));
  while (eat(TokenKind::Pipe)) {
    auto member = parse_primary_type();
    if (!member) {
      return std::nullopt;
    }
    group.members.push_back(std::move(*member));
  }
  return TypeRef{std::move(group)};
}

// primary_type := ident [`<` [type (`,` type)* [`,`]] `>`] (`[` `]` | `?`)*
std::optional<TypeRef> Parser::parse_primary_type() {
  auto name = expect_ident();
  if (!name) {
    return std::nullopt;
  }
  Nesting nesting(*this);
  TypeRef result{TypeRef::Named{std::string(name->text)}};
  if (at(TokenKind::Lt)) {
    if (!nesting.enter()) {
      return std::nullopt;
    }
    advance();
    TypeRef::Generic generic{std::string(name->text), {}};
    if (!at(TokenKind::Gt)) {
      do {
        auto arg = parse_type();
        if (!arg) {
          return std::nullopt;
        }
        generic.args.push_back(std::move(*arg));
      } while (eat(TokenKind::Comma) && !at(TokenKind::Gt));
    }
    if (!expect(TokenKind::Gt)) {
      return std::nullopt;
    }
    result.node = std::move(generic);
  }
  // Each suffix wraps what precedes it, so each one deepens the type.
  while (true) {
    if (at(TokenKind::LBracket) && peek_next().kind == TokenKind::RBracket) {
      if (!nesting.enter()) {
        return std::nullopt;
      }
      advance();
      advance();
      result = TypeRef{TypeRef::List{std::move(result)}};
    } else if (at(TokenKind::Question)) {
      if (!nesting.enter()) {
        return std::nullopt;
      }
      advance();
      result = TypeRef{TypeRef::Optional{std::move(result)}};
    } else {
      return result;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Paths and budgets
// ---------------------------------------------------------------------------------------------

// path := (`/` [ident | int | `{` expr `}`])+
std::optional<Path> Parser::parse_path() {
  if (!at(TokenKind::Slash)) {
    error("expected a route path starting with `/`", peek().span);
    return std::nullopt;
  }
  ListBuilder<PathSegment> segments(*this);
  std::size_t start = peek().span.start;
  while (eat(TokenKind::Slash)) {
    if (at(TokenKind::LBrace)) {
      advance();
      auto expr = parse_expr();
      if (!expr || !expect(TokenKind::RBrace)) {
        return std::nullopt;
      }
      segments.push(PathSegment{PathSegment::Param{std::move(*expr)}});
    } else if (at(TokenKind::Ident)) {
      segments.push(PathSegment{PathSegment::Literal{std::string(advance().text)}});
    } else if (at(TokenKind::Int)) {
      segments.push(PathSegment{PathSegment::Literal{std::to_string(advance().int_value)}});
    } else {
      break;  // a trailing slash, or a token that does not belong to the path
    }
  }
  return Path{segments.take(), span_from(start)};
}

// budget := `budget` `(` [name `:` expr (`,` name `:` expr)* [`,`]] `)`
std::optional<Budget> Parser::parse_budget() {
  Budget budget;
  std::size_t start = advance().span.start;
  if (!expect(TokenKind::LParen)) {
    return std::nullopt;
  }
  while (!at(TokenKind::RParen) && !at(TokenKind::Eof)) {
    auto name = expect_name();
    if (!name || !expect(TokenKind::Colon)) {
      return std::nullopt;
    }
    Span value_span = peek().span;
    auto value = parse_expr();
    if (!value) {
      return std::nullopt;
    }
    const auto* count = std::get_if<Expr::Int>(&value->node);
    if (count == nullptr || count->value < 0) {
      error("a budget value must be a non-negative integer (e.g. `requests: 3`)", value_span);
      return std::nullopt;
    }
    auto amount = static_cast<std::uint64_t>(count->value);
    if (name->text == "requests") {
      budget.requests = amount;
    } else if (name->text == "parallel") {
      budget.parallel = amount;
    } else if (name->text == "hops") {
      budget.hops = amount;
    } else {
      error("unknown budget field `" + std::string(name->text) +
                "` (expected `requests`, `parallel`, or `hops`)",
            name->span);
      return std::nullopt;
    }
    if (!eat(TokenKind::Comma)) {
      break;
    }
  }
  if (!expect(TokenKind::RParen)) {
    return std::nullopt;
  }
  budget.span = span_from(start);
  return budget;
}

}  // namespace quarn::syntax
