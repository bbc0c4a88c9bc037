// The parser's entry point, its top-level loop with error recovery, and the six declarations:
// endpoint, type/contract, flow, mock, test and server.
#include "support/node_arena.h"
#include "syntax/lexer.h"
#include "syntax/parser.h"
#include "syntax/parser_state.h"

namespace quarn::syntax {
namespace {

// Where recovery resumes after a failed item: tokens that begin a declaration or one of the
// statements most likely to start a fresh line.
bool is_synchronising(TokenKind kind) {
  switch (kind) {
    case TokenKind::Endpoint:
    case TokenKind::Type:
    case TokenKind::Contract:
    case TokenKind::Flow:
    case TokenKind::Fetch:
    case TokenKind::Parallel:
    case TokenKind::Mock:
    case TokenKind::Test:
    case TokenKind::Let:
    case TokenKind::Log:
    case TokenKind::Server:
    // The lexer repeats Eof once the text is used up, so counting it here is what stops
    // skip_to_synchronising_token when no later keyword exists.
    case TokenKind::Eof:
      return true;
    default:
      return false;
  }
}

}  // namespace

ParseResult parse(std::string_view text) {
  // The tree's boxed nodes are placed in blocks, in the order they are built.
  NodeArena::Scope arena;
  Lexer lexer(text);
  Parser parser(lexer);
  Program program = parser.parse_program();
  // Tokens are lexed on demand while parse_program runs, so the lexer's diagnostics are complete
  // only now. They come first and the parser's own follow, so the joined list is not sorted by
  // position.
  ParseResult result{std::move(program), lexer.take_diagnostics()};
  std::vector<Diagnostic> own = parser.take_diagnostics();
  result.diagnostics.insert(result.diagnostics.end(), std::make_move_iterator(own.begin()),
                            std::make_move_iterator(own.end()));
  return result;
}

// ---------------------------------------------------------------------------------------------
// Top level
// ---------------------------------------------------------------------------------------------

// program := item*
Program Parser::parse_program() {
  ListBuilder<Item> items(*this);
  while (!at(TokenKind::Eof)) {
    // Remembered to tell whether this round took any token. Example: in `flow 1 { let x = 2 }` the
    // flow fails at `1`, the skip stops at `let`, and the next round parses that `let` as a
    // top-level item.
    std::size_t start = consumed_;
    if (!parse_item(items)) {
      skip_to_synchronising_token();
    }
    // A failure at a synchronising token consumes nothing; step over it so the loop moves on.
    if (consumed_ == start && !at(TokenKind::Eof)) {
      advance();
    }
  }
  return Program{items.take()};
}

// item := endpoint | type_decl | flow | mock | test | server | stmt
bool Parser::parse_item(ListBuilder<Item>& items) {
  // Generic because each parse function returns a different optional type. An empty one pushes
  // nothing and yields false, so a failed declaration leaves no partial item in the program.
  auto push = [&items](auto&& decl) {
    if (!decl) {
      return false;
    }
    items.push(Item{std::move(*decl)});
    return true;
  };
  switch (peek().kind) {
    case TokenKind::Endpoint:
      return push(parse_endpoint());
    case TokenKind::Type:
    case TokenKind::Contract:
      return push(parse_type_decl());
    case TokenKind::Flow:
      return push(parse_flow());
    case TokenKind::Mock:
      return push(parse_mock());
    case TokenKind::Test:
      return push(parse_test());
    case TokenKind::Server:
      return push(parse_server());
    // Whatever starts no declaration is tried as a statement, so statements may stand at top level
    // and a stray token is left for parse_statement to judge.
    default:
      return push(parse_statement());
  }
}

// Stops in front of the synchronising token without taking it, so the next parse_item sees it.
// When the current token already is one, nothing is consumed, the case parse_program checks for.
void Parser::skip_to_synchronising_token() {
  while (!is_synchronising(peek().kind)) {
    advance();
  }
}

// ---------------------------------------------------------------------------------------------
// Endpoints and config entries
// ---------------------------------------------------------------------------------------------

// endpoint := `endpoint` ident `{` config_entry* `}`
std::optional<EndpointDecl> Parser::parse_endpoint() {
  // The caller has already seen the keyword, so advance() takes it unchecked. The other
  // declaration parsers, and parse_route, rely on the same precondition.
  std::size_t start = advance().span.start;
  auto name = expect_ident();
  if (!name || !expect(TokenKind::LBrace)) {
    return std::nullopt;
  }
  EndpointDecl decl{std::string(name->text), name->span, {}, {}};
  if (!parse_items_to_close_brace(&Parser::parse_config_entry, decl.config)) {
    return std::nullopt;
  }
  decl.span = span_from(start);
  return decl;
}

// config_entry := name `:` expr expr*
std::optional<ConfigEntry> Parser::parse_config_entry() {
  auto key = expect_name();
  if (!key || !expect(TokenKind::Colon)) {
    return std::nullopt;
  }
  ConfigEntry entry{std::string(key->text), {}, {}};
  // At least one value is required, and no separator stands between values, so each parse_expr
  // takes as much as it can: `a (b)` is one call, while `a [b]` is two values because an index
  // bracket must touch its operand.
  do {
    auto value = parse_expr();
    if (!value) {
      return std::nullopt;
    }
    entry.values.push_back(std::move(*value));
  } while (!at_config_values_end());
  entry.span = span_from(key->span.start);
  return entry;
}

// Values run on until a route, the closing brace, or the next entry's `key:`.
bool Parser::at_config_values_end() const {
  // Eof ends the values too, so an unclosed body is reported by whoever expects the `}` and not as
  // a missing expression.
  TokenKind kind = peek().kind;
  if (kind == TokenKind::Route || kind == TokenKind::RBrace || kind == TokenKind::Eof) {
    return true;
  }
  // A name alone may be a value, so the colon after it decides. In `x: a b c: 1`, `b` is followed
  // by `c` and stays a value of `x`, while `c` is followed by `:` and starts the next entry.
  return (kind == TokenKind::Ident || is_keyword(kind)) && peek_next().kind == TokenKind::Colon;
}

// ---------------------------------------------------------------------------------------------
// Types and contracts
// ---------------------------------------------------------------------------------------------

// type_decl := (`type` | `contract`) ident [`.` ident] `{` field* `}`
std::optional<TypeDecl> Parser::parse_type_decl() {
  // The whole token is kept because its kind later tells a contract from a type and its span
  // starts the declaration's.
  Token keyword = advance();
  auto name = expect_ident();
  if (!name) {
    return std::nullopt;
  }
  // `type api.User` names the type User; the qualifier is dropped.
  if (eat(TokenKind::Dot)) {
    // Overwrites the qualifier, so the declaration's name span covers only the part after the dot.
    // One qualifier is allowed: in `type a.b.C` the second dot fails where `{` is expected.
    name = expect_ident();
    if (!name) {
      return std::nullopt;
    }
  }
  if (!expect(TokenKind::LBrace)) {
    return std::nullopt;
  }
  TypeDecl decl{std::string(name->text), name->span, keyword.kind == TokenKind::Contract, {}, {}};
  if (!parse_items_to_close_brace(&Parser::parse_field, decl.fields)) {
    return std::nullopt;
  }
  decl.span = span_from(keyword.span.start);
  return decl;
}

// field := entry_name `:` type [`where` `(` constraint `)`] [`,`]
std::optional<FieldDecl> Parser::parse_field() {
  auto name = parse_entry_name();
  if (!name || !expect(TokenKind::Colon)) {
    return std::nullopt;
  }
  auto ty = parse_type();
  if (!ty) {
    return std::nullopt;
  }
  // Only the name string is moved out of the pair; its span, in `second`, is still read below to
  // build the field's span.
  FieldDecl field{std::move(name->first), std::move(*ty), std::nullopt, {}};
  if (eat(TokenKind::Where)) {
    if (!expect(TokenKind::LParen)) {
      return std::nullopt;
    }
    field.constraint = parse_constraint();
    if (!field.constraint || !expect(TokenKind::RParen)) {
      return std::nullopt;
    }
  }
  // The comma is optional and the result ignored on purpose: fields may follow one another with or
  // without it.
  eat(TokenKind::Comma);
  field.span = span_from(name->second.start);
  return field;
}

// constraint := [`length`] (`in` expr `..` expr | (`==` | `!=` | `<` | `<=` | `>` | `>=`) expr)
std::optional<Constraint> Parser::parse_constraint() {
  Constraint constraint;
  // `length` is matched by its text, not as a keyword, so it remains an ordinary identifier
  // elsewhere. Without it the constraint is on the value itself.
  if (at(TokenKind::Ident) && peek().text == "length") {
    advance();
    constraint.on_length = true;
  }
  if (eat(TokenKind::In)) {
    // `..` is no binary operator, so this expression ends in front of it: `in 1 .. n + 1` gives
    // the bounds `1` and `n + 1`.
    auto lo = parse_expr();
    if (!lo || !expect(TokenKind::DotDot)) {
      return std::nullopt;
    }
    auto hi = parse_expr();
    if (!hi) {
      return std::nullopt;
    }
    constraint.node = Constraint::InRange{std::move(*lo), std::move(*hi)};
    return constraint;
  }
  if (!is_comparison(peek().kind)) {
    error("expected a comparison operator (`>`, `<=`, `==`, ...)", peek().span);
    return std::nullopt;
  }
  // The operator is found by subtracting a fixed distance from the token's number. This holds only
  // while the comparisons stand in the same order in TokenKind and BinOp, and only after the
  // is_comparison check above; binary_op in the expression parser depends on it too.
  auto op = static_cast<BinOp>(static_cast<int>(advance().kind) - kComparisonToBinOp);
  // The operand is a full expression, so it also takes in later operators: `> 0 or x` compares
  // against `0 or x`.
  auto value = parse_expr();
  if (!value) {
    return std::nullopt;
  }
  constraint.node = Constraint::Compare{op, std::move(*value)};
  return constraint;
}

// ---------------------------------------------------------------------------------------------
// Flows
// ---------------------------------------------------------------------------------------------

// flow := `flow` ident `(` [param (`,` param)* [`,`]] `)` [`->` type] [budget] block
std::optional<FlowDecl> Parser::parse_flow() {
  std::size_t start = advance().span.start;
  auto name = expect_ident();
  if (!name || !expect(TokenKind::LParen)) {
    return std::nullopt;
  }
  FlowDecl decl;
  decl.name = std::string(name->text);
  decl.name_span = name->span;
  // Checking for `)` before each parameter permits both an empty list and a trailing comma: `(a:
  // T, b: U,)` leaves the loop at `)` with two parameters. A missing comma breaks out, and the
  // expect below reports it.
  while (!at(TokenKind::RParen) && !at(TokenKind::Eof)) {
    auto param = parse_param();
    if (!param) {
      return std::nullopt;
    }
    decl.params.push_back(std::move(*param));
    if (!eat(TokenKind::Comma)) {
      break;
    }
  }
  if (!expect(TokenKind::RParen)) {
    return std::nullopt;
  }
  // An empty return type means that no arrow was written; an arrow without a valid type fails the
  // whole flow. The budget below follows the same rule.
  if (eat(TokenKind::Arrow)) {
    decl.return_type = parse_type();
    if (!decl.return_type) {
      return std::nullopt;
    }
  }
  // Tested with at(), not eat(), so the keyword is still there for parse_budget. In a flow the
  // budget comes after the return type; in a route it comes before the arrow.
  if (at(TokenKind::Budget)) {
    decl.budget = parse_budget();
    if (!decl.budget) {
      return std::nullopt;
    }
  }
  auto body = parse_block();
  if (!body) {
    return std::nullopt;
  }
  decl.body = std::move(*body);
  decl.span = span_from(start);
  return decl;
}

// param := ident `:` type
std::optional<Param> Parser::parse_param() {
  auto name = expect_ident();
  if (!name || !expect(TokenKind::Colon)) {
    return std::nullopt;
  }
  auto ty = parse_type();
  if (!ty) {
    return std::nullopt;
  }
  return Param{std::string(name->text), std::move(*ty), span_from(name->span.start)};
}

// ---------------------------------------------------------------------------------------------
// Mocks and tests
// ---------------------------------------------------------------------------------------------

// mock := `mock` ident `{` mock_route* `}`
std::optional<MockDecl> Parser::parse_mock() {
  std::size_t start = advance().span.start;
  auto name = expect_ident();
  if (!name || !expect(TokenKind::LBrace)) {
    return std::nullopt;
  }
  MockDecl decl{std::string(name->text), name->span, {}, {}};
  if (!parse_items_to_close_brace(&Parser::parse_mock_route, decl.routes)) {
    return std::nullopt;
  }
  decl.span = span_from(start);
  return decl;
}

// mock_route := ident path `->` expr
std::optional<MockRoute> Parser::parse_mock_route() {
  // Any identifier passes as the method; no list of known ones is consulted here.
  auto method = expect_ident();
  if (!method) {
    return std::nullopt;
  }
  auto path = parse_path();
  if (!path || !expect(TokenKind::Arrow)) {
    return std::nullopt;
  }
  // A `{` here opens a record, since the response is an expression. After a route's arrow the same
  // brace opens a block.
  auto response = parse_expr();
  if (!response) {
    return std::nullopt;
  }
  return MockRoute{std::string(method->text), std::move(*path), std::move(*response),
                   span_from(method->span.start)};
}

// test := `test` string block
std::optional<TestDecl> Parser::parse_test() {
  std::size_t start = advance().span.start;
  if (!at(TokenKind::Str)) {
    error("expected a test description string after `test`", peek().span);
    return std::nullopt;
  }
  // Copied straight from the token, without the parse_string_literal step that string expressions
  // go through, so an interpolation in a description is not parsed.
  std::string description(advance().text);
  auto body = parse_block();
  if (!body) {
    return std::nullopt;
  }
  return TestDecl{std::move(description), std::move(*body), span_from(start)};
}

// ---------------------------------------------------------------------------------------------
// Servers
// ---------------------------------------------------------------------------------------------

// server := `server` ident `{` (route | config_entry)* `}`
std::optional<ServerDecl> Parser::parse_server() {
  std::size_t start = advance().span.start;
  auto name = expect_ident();
  if (!name || !expect(TokenKind::LBrace)) {
    return std::nullopt;
  }
  ServerDecl decl{std::string(name->text), name->span, {}, {}, {}};
  // The body mixes two kinds of item, so it needs its own loop instead of
  // parse_items_to_close_brace. Routes and entries go to separate lists: each keeps its source
  // order, but their order relative to each other is lost.
  while (!at(TokenKind::RBrace) && !at(TokenKind::Eof)) {
    if (at(TokenKind::Route)) {
      auto route = parse_route();
      // One bad route drops the whole server. `route` is not a synchronising token, so recovery
      // passes over the remaining routes until a declaration or statement keyword turns up.
      if (!route) {
        return std::nullopt;
      }
      decl.routes.push_back(std::move(*route));
    } else {
      auto entry = parse_config_entry();
      if (!entry) {
        return std::nullopt;
      }
      decl.config.push_back(std::move(*entry));
    }
  }
  if (!expect(TokenKind::RBrace)) {
    return std::nullopt;
  }
  decl.span = span_from(start);
  return decl;
}

// route := `route` ident path [budget] `->` (block | expr)
std::optional<RouteDecl> Parser::parse_route() {
  std::size_t start = advance().span.start;
  auto method = expect_ident();
  if (!method) {
    return std::nullopt;
  }
  auto path = parse_path();
  if (!path) {
    return std::nullopt;
  }
  RouteDecl route{std::string(method->text), std::move(*path), std::nullopt, {}, {}};
  if (at(TokenKind::Budget)) {
    route.budget = parse_budget();
    if (!route.budget) {
      return std::nullopt;
    }
  }
  if (!expect(TokenKind::Arrow)) {
    return std::nullopt;
  }
  // The brace is tested before any expression is tried, so a bare record cannot be returned by the
  // shorthand; in parentheses, as in `-> ({a: 1})`, it can.
  if (at(TokenKind::LBrace)) {
    auto body = parse_block();
    if (!body) {
      return std::nullopt;
    }
    route.body = std::move(*body);
  } else {
    // `-> expr` is shorthand for a block that returns it.
    auto value = parse_expr();
    if (!value) {
      return std::nullopt;
    }
    // Copied before the value is moved into the Return below. For `-> user`, the block and its
    // single statement both get the span of `user`, though no braces or `return` were written.
    Span span = value->span;
    route.body.span = span;
    route.body.stmts.push_back(Stmt{Stmt::Return{std::move(*value)}, span});
  }
  route.span = span_from(start);
  return route;
}

}  // namespace quarn::syntax
