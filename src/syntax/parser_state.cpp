// Token operations of the parser, and the sub-grammars shared by declarations and statements:
// types, paths and budgets.
#include "syntax/parser_state.h"

namespace quarn::syntax {

Parser::Parser(Lexer& lexer, std::size_t depth) : lexer_(lexer), depth_(depth) {
  refill_tokens();
}

void Parser::refill_tokens() {
  current_mark_ = lexer_.diagnostics().size();
  current_ = lexer_.next();
  next_mark_ = lexer_.diagnostics().size();
  next_ = current_.kind == TokenKind::Eof ? current_ : lexer_.next();
}

void Parser::relex_from(std::size_t offset, std::size_t diagnostic_count) {
  lexer_.rewind(offset, diagnostic_count);
}

bool Parser::Nesting::refuse() {
  parser_.error("nesting deeper than " + std::to_string(kMaxNesting) + " levels is not supported",
                parser_.peek().span);
  return false;
}

// ---------------------------------------------------------------------------------------------
// Token operations
// ---------------------------------------------------------------------------------------------

bool Parser::eat(TokenKind kind) {
  if (!at(kind)) {
    return false;
  }
  advance();
  return true;
}

bool Parser::report_expected(TokenKind kind) {
  error("expected " + describe_kind(kind) + ", found " + peek().describe(), peek().span);
  return false;
}

std::optional<NameToken> Parser::report_expected_ident() {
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

// path := `/` [segment] (`/` segment)* [`/`]
// segment := (text | `{` expr `}`)+
//
// Literal text is read from the source, not from tokens: the lexer is moved back to just after
// each `/` and reads the run of bytes up to a byte that ends a segment. A `{` switches back to
// tokens for the parameter's expression; after its `}` the source is read as text again. The
// tokens lexed ahead of that point are dropped, with their diagnostics.
std::optional<Path> Parser::parse_path() {
  if (!at(TokenKind::Slash)) {
    error("expected a route path starting with `/`", peek().span);
    return std::nullopt;
  }
  ListBuilder<PathSegment> segments(*this);
  Path path;
  std::size_t start = peek().span.start;
  relex_from(current_.span.end, next_mark_);
  prev_span_ = current_.span;
  ++consumed_;
  bool any = false;
  while (true) {
    int parts = parse_path_segment(segments);
    if (parts < 0) {
      return std::nullopt;
    }
    if (parts == 0) {
      path.trailing_slash = any;
      break;
    }
    any = true;
    // Another segment follows a `/`, unless the two bytes there open a `//` comment.
    if (lexer_.peek_byte() != '/' || lexer_.peek_byte(1) == '/') {
      break;
    }
    prev_span_ = lexer_.skip_byte();
  }
  char after = lexer_.peek_byte();
  if (after == '?' || after == '#') {
    // A query or fragment written into the path would be sent encoded as part of it.
    Span rest = lexer_.skip_byte();
    while (true) {
      Span more = lexer_.read_path_text();
      char c = lexer_.peek_byte();
      if (c != '?' && c != '#' && c != '/' && c != '{' && c != '}') {
        rest.end = more.end;
        break;
      }
      rest.end = lexer_.skip_byte().end;
    }
    refill_tokens();
    diagnostics_.push_back(
        Diagnostic::error(
            after == '?' ? "a path cannot hold a query string" : "a path cannot hold a fragment",
            rest)
            .with_help(after == '?' ? "write query parameters as `params { name: value }`"
                                    : "a fragment is never sent to a server; leave it out"));
    return std::nullopt;
  }
  refill_tokens();
  path.segments = segments.take();
  path.span = span_from(start);
  return path;
}

// segment := (text | `{` expr `}`)*, read at the byte after a `/`. The number of parts read,
// or -1 after a failure.
int Parser::parse_path_segment(ListBuilder<PathSegment>& segments) {
  int parts = 0;
  while (true) {
    if (lexer_.peek_byte() == '{') {
      refill_tokens();
      advance();
      auto expr = parse_expr();
      if (!expr || !expect(TokenKind::RBrace)) {
        return -1;
      }
      segments.push(PathSegment{PathSegment::Param{std::move(*expr)}, parts > 0});
      relex_from(prev_span_.end, current_mark_);
    } else {
      Span text = lexer_.read_path_text();
      if (text.start == text.end) {
        return parts;
      }
      segments.push(
          PathSegment{PathSegment::Literal{std::string(lexer_.source_text(text))}, parts > 0});
      prev_span_ = text;
    }
    ++parts;
  }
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
    std::optional<std::uint64_t>* field = nullptr;
    if (name->text == "requests") {
      field = &budget.requests;
    } else if (name->text == "parallel") {
      field = &budget.parallel;
    } else if (name->text == "hops") {
      field = &budget.hops;
    }
    if (field != nullptr && field->has_value()) {
      diagnostics_.push_back(Diagnostic::warning(
          "budget field `" + std::string(name->text) + "` is given twice; the later value counts",
          name->span));
    }
    if (field != nullptr) {
      *field = amount;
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
