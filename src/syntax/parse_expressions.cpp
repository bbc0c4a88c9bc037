// Expressions: binary operators by precedence, prefix and postfix operators, the primary forms
// (literals, names, records, lists, lambdas), match expressions with their retry chains, and
// patterns.
#include "syntax/parser_state.h"

namespace quarn::syntax {
namespace {

// Binary precedence levels, lowest first; 0 means the token is no binary operator.
constexpr int kOrLevel = 1;
constexpr int kAndLevel = 2;
constexpr int kComparisonLevel = 3;
constexpr int kAdditiveLevel = 4;
constexpr int kMultiplicativeLevel = 5;

int binary_level(TokenKind kind) {
  switch (kind) {
    case TokenKind::Or:
      return kOrLevel;
    case TokenKind::And:
      return kAndLevel;
    case TokenKind::Plus:
    case TokenKind::Minus:
      return kAdditiveLevel;
    case TokenKind::Star:
      return kMultiplicativeLevel;
    default:
      return is_comparison(kind) ? kComparisonLevel : 0;
  }
}

BinOp binary_op(TokenKind kind) {
  switch (kind) {
    case TokenKind::Or:
      return BinOp::Or;
    case TokenKind::And:
      return BinOp::And;
    case TokenKind::Plus:
      return BinOp::Add;
    case TokenKind::Minus:
      return BinOp::Sub;
    case TokenKind::Star:
      return BinOp::Mul;
    default:
      return static_cast<BinOp>(static_cast<int>(kind) - kComparisonToBinOp);
  }
}

bool starts_upper_case(std::string_view name) {
  return !name.empty() && name[0] >= 'A' && name[0] <= 'Z';
}

}  // namespace

// expr := binary(or)
std::optional<Expr> Parser::parse_expr() {
  return parse_binary(kOrLevel);
}

// binary(level) := unary (op binary(level + 1))*, for every operator of `level` or above;
// operators of one level associate to the left.
//
// The common case, an operand without operators, stays in small stack frames: the chain
// loops live in separate functions that are never inlined, because every nesting level of
// the input costs one pass through these frames.
std::optional<Expr> Parser::parse_binary(int min_level) {
  std::optional<Expr> expr = parse_unary();
  if (expr && binary_level(peek().kind) >= min_level) {
    parse_binary_links(expr, min_level);
  }
  return expr;
}

// Extends `lhs` by every following operator of `min_level` or above; resets it on failure.
[[gnu::noinline]] void Parser::parse_binary_links(std::optional<Expr>& lhs, int min_level) {
  Nesting links(*this);  // every link of a chain puts the tree one level deeper
  while (true) {
    int level = binary_level(peek().kind);
    if (level == 0 || level < min_level) {
      return;
    }
    if (!links.enter()) {
      lhs.reset();
      return;
    }
    BinOp op = binary_op(advance().kind);
    auto rhs = parse_binary(level + 1);
    if (!rhs) {
      lhs.reset();
      return;
    }
    Span span{lhs->span.start, rhs->span.end};
    lhs = Expr{Expr::Binary{op, std::move(*lhs), std::move(*rhs)}, span};
  }
}

// unary := (`not` | `-`)* postfix
std::optional<Expr> Parser::parse_unary() {
  if (!at(TokenKind::Not) && !at(TokenKind::Minus)) {
    return parse_postfix();
  }
  return parse_prefixed();
}

// The operand of one or more prefix operators, at the current `not` or `-`.
[[gnu::noinline]] std::optional<Expr> Parser::parse_prefixed() {
  struct Prefix {
    UnaryOp op;
    std::size_t start;
  };
  std::vector<Prefix> prefixes;
  Nesting nesting(*this);
  while (at(TokenKind::Not) || at(TokenKind::Minus)) {
    if (!nesting.enter()) {
      return std::nullopt;
    }
    Token token = advance();
    prefixes.push_back(
        {token.kind == TokenKind::Not ? UnaryOp::Not : UnaryOp::Neg, token.span.start});
  }
  auto operand = parse_postfix();
  if (!operand) {
    return std::nullopt;
  }
  for (auto prefix = prefixes.rbegin(); prefix != prefixes.rend(); ++prefix) {
    Span span{prefix->start, operand->span.end};
    operand = Expr{Expr::Unary{prefix->op, std::move(*operand)}, span};
  }
  return operand;
}

// Whether the current token is a `[` written right after the previous token, with no space:
// only then does it index (`xs[0]`); after a space it opens a list as before.
bool Parser::at_index_bracket() const {
  return at(TokenKind::LBracket) && current_.span.start == prev_span_.end;
}

// postfix := primary (`(` [expr (`,` expr)* [`,`]] `)` | `.` name | `[` expr `]`)*
// where the `[` of an index directly follows the expression, with no white space
std::optional<Expr> Parser::parse_postfix() {
  std::optional<Expr> expr = parse_primary();
  if (expr && (at(TokenKind::LParen) || at(TokenKind::Dot) || at_index_bracket())) {
    parse_postfix_links(expr);
  }
  return expr;
}

// Applies every following call, field access and index to `expr`; resets it on failure.
[[gnu::noinline]] void Parser::parse_postfix_links(std::optional<Expr>& expr) {
  Nesting links(*this);
  while (at(TokenKind::LParen) || at(TokenKind::Dot) || at_index_bracket()) {
    if (!links.enter()) {
      expr.reset();
      return;
    }
    std::size_t start = expr->span.start;
    TokenKind opener = advance().kind;
    if (opener == TokenKind::LBracket) {
      NoRecordScope records_allowed(*this, false);
      auto index = parse_expr();
      if (!index || !expect(TokenKind::RBracket)) {
        expr.reset();
        return;
      }
      expr = Expr{Expr::Index{std::move(*expr), std::move(*index)}, span_from(start)};
    } else if (opener == TokenKind::LParen) {
      std::vector<Expr> args;
      if (!parse_call_args(args)) {
        expr.reset();
        return;
      }
      expr = Expr{Expr::Call{std::move(*expr), std::move(args)}, span_from(start)};
    } else {
      auto name = expect_name();
      if (!name) {
        expr.reset();
        return;
      }
      expr = Expr{Expr::Field{std::move(*expr), std::string(name->text)}, span_from(start)};
    }
  }
}

// call_args := [expr (`,` expr)* [`,`]] `)`, after the `(`
bool Parser::parse_call_args(std::vector<Expr>& args) {
  NoRecordScope records_allowed(*this, false);
  ListBuilder<Expr> list(*this);
  while (!at(TokenKind::RParen) && !at(TokenKind::Eof)) {
    auto arg = parse_expr();
    if (!arg) {
      return false;
    }
    list.push(std::move(*arg));
    if (!eat(TokenKind::Comma)) {
      break;
    }
  }
  args = list.take();
  return expect(TokenKind::RParen);
}

// ---------------------------------------------------------------------------------------------
// Primary forms
// ---------------------------------------------------------------------------------------------

// primary := literal | string | env_var | lambda | [ident] record | ident | `(` expr `)`
//          | list | `.` ident | match
//
// Only dispatches, so that its frame stays small on the paths that nest; the leaves are
// built in parse_leaf.
std::optional<Expr> Parser::parse_primary() {
  switch (peek().kind) {
    case TokenKind::Ident:
      if (peek_next().kind == TokenKind::FatArrow) {
        return parse_lambda();
      }
      if (peek_next().kind == TokenKind::LBrace && !no_record_) {
        return parse_record(true);
      }
      return parse_leaf();
    case TokenKind::LBrace:
      return parse_record(false);
    case TokenKind::LParen:
      return parse_group();
    case TokenKind::LBracket:
      return parse_list();
    case TokenKind::Match:
      return parse_match();
    default:
      return parse_leaf();
  }
}

// leaf := Int | Float | Duration | Str | `true` | `false` | `null` | EnvVar | ident
//       | `.` ident
[[gnu::noinline]] std::optional<Expr> Parser::parse_leaf() {
  const Token token = peek();  // a copy: advance() replaces the current token
  switch (token.kind) {
    case TokenKind::Int:
      advance();
      return Expr{Expr::Int{token.int_value}, token.span};
    case TokenKind::Float:
      advance();
      return Expr{Expr::Float{token.float_value}, token.span};
    case TokenKind::Duration:
      advance();
      return Expr{Expr::Duration{token.millis}, token.span};
    case TokenKind::Str:
      advance();
      return parse_string_literal(token);
    case TokenKind::True:
      advance();
      return Expr{Expr::Bool{true}, token.span};
    case TokenKind::False:
      advance();
      return Expr{Expr::Bool{false}, token.span};
    case TokenKind::Null:
      advance();
      return Expr{Expr::Null{}, token.span};
    case TokenKind::EnvVar:
      advance();
      return Expr{Expr::EnvVar{std::string(token.text)}, token.span};
    case TokenKind::Ident:
      advance();
      return Expr{Expr::Var{std::string(token.text)}, token.span};
    case TokenKind::Dot: {
      advance();
      auto name = expect_name();
      if (!name) {
        return std::nullopt;
      }
      return Expr{Expr::ImplicitField{std::string(name->text)}, span_from(token.span.start)};
    }
    default:
      error("expected an expression, found " + token.describe(), token.span);
      return std::nullopt;
  }
}

// group := `(` expr `)`; the result is the inner expression with its own span
std::optional<Expr> Parser::parse_group() {
  Nesting nesting(*this);
  if (!nesting.enter()) {
    return std::nullopt;
  }
  advance();
  NoRecordScope records_allowed(*this, false);
  auto inner = parse_expr();
  if (!inner || !expect(TokenKind::RParen)) {
    return std::nullopt;
  }
  return inner;
}

// lambda := ident `=>` expr
std::optional<Expr> Parser::parse_lambda() {
  Nesting nesting(*this);
  if (!nesting.enter()) {
    return std::nullopt;
  }
  Token param = advance();
  advance();  // =>
  auto body = parse_expr();
  if (!body) {
    return std::nullopt;
  }
  return Expr{Expr::Lambda{std::string(param.text), std::move(*body)}, span_from(param.span.start)};
}

// record := [ident] `{` [entry_name `:` expr (`,` name `:` expr)* [`,`]] `}`; the type name is
// present when `typed`
std::optional<Expr> Parser::parse_record(bool typed) {
  std::size_t start = peek().span.start;
  Expr::Record record;
  if (typed) {
    record.type_name = std::string(advance().text);
  }
  Nesting nesting(*this);
  if (!nesting.enter()) {
    return std::nullopt;
  }
  advance();
  NoRecordScope records_allowed(*this, false);
  while (!at(TokenKind::RBrace) && !at(TokenKind::Eof)) {
    auto key = parse_entry_name();
    if (!key || !expect(TokenKind::Colon)) {
      return std::nullopt;
    }
    auto value = parse_expr();
    if (!value) {
      return std::nullopt;
    }
    record.fields.push_back(
        RecordField{std::move(key->first), std::move(*value), span_from(key->second.start)});
    if (!eat(TokenKind::Comma)) {
      break;
    }
  }
  if (!expect(TokenKind::RBrace)) {
    return std::nullopt;
  }
  return Expr{std::move(record), span_from(start)};
}

// list := `[` [item (`,` item)* [`,`]] `]`;  item := [`...`] expr
std::optional<Expr> Parser::parse_list() {
  Nesting nesting(*this);
  if (!nesting.enter()) {
    return std::nullopt;
  }
  std::size_t start = advance().span.start;
  NoRecordScope records_allowed(*this, false);
  ListBuilder<Expr> items(*this);
  while (!at(TokenKind::RBracket) && !at(TokenKind::Eof)) {
    std::size_t item_start = peek().span.start;
    bool spread = eat(TokenKind::Ellipsis);
    auto item = parse_expr();
    if (!item) {
      return std::nullopt;
    }
    if (spread) {
      item = Expr{Expr::Spread{std::move(*item)}, span_from(item_start)};
    }
    items.push(std::move(*item));
    if (!eat(TokenKind::Comma)) {
      break;
    }
  }
  if (!expect(TokenKind::RBracket)) {
    return std::nullopt;
  }
  return Expr{Expr::List{items.take()}, span_from(start)};
}

// ---------------------------------------------------------------------------------------------
// Match expressions and patterns
// ---------------------------------------------------------------------------------------------

// match := `match` expr `{` arm* `}`
std::optional<Expr> Parser::parse_match() {
  Nesting nesting(*this);
  if (!nesting.enter()) {
    return std::nullopt;
  }
  std::size_t start = advance().span.start;
  std::optional<Expr> scrutinee;
  {
    // `match status { ... }`: the brace opens the arms, not a record typed `status`.
    NoRecordScope no_records(*this, true);
    scrutinee = parse_expr();
  }
  if (!scrutinee || !expect(TokenKind::LBrace)) {
    return std::nullopt;
  }
  ListBuilder<MatchArm> arms(*this);
  while (!at(TokenKind::RBrace) && !at(TokenKind::Eof)) {
    auto arm = parse_arm();
    if (!arm) {
      return std::nullopt;
    }
    arms.push(std::move(*arm));
  }
  if (!expect(TokenKind::RBrace)) {
    return std::nullopt;
  }
  return Expr{Expr::MatchExpr{std::move(*scrutinee), arms.take()}, span_from(start)};
}

// arm := pattern `=>` (block | arm_chain) [`,`]
std::optional<MatchArm> Parser::parse_arm() {
  auto pattern = parse_pattern();
  if (!pattern || !expect(TokenKind::FatArrow)) {
    return std::nullopt;
  }
  std::optional<ArmBody> body;
  if (at(TokenKind::LBrace)) {
    auto block = parse_block();
    if (!block) {
      return std::nullopt;
    }
    body = ArmBody{ArmBody::BlockBody{std::move(*block)}};
  } else {
    body = parse_arm_chain();
    if (!body) {
      return std::nullopt;
    }
  }
  eat(TokenKind::Comma);
  std::size_t start = pattern->span.start;
  return MatchArm{std::move(*pattern), std::move(*body), span_from(start)};
}

// arm_chain := expr | (step `then`)* `retry`;  step := `wait` `(` expr `)` | expr
std::optional<ArmBody> Parser::parse_arm_chain() {
  std::vector<RetryStep> steps;
  while (true) {
    if (eat(TokenKind::Retry)) {
      return ArmBody{ArmBody::Retry{std::move(steps)}};
    }
    if (eat(TokenKind::Wait)) {
      if (!expect(TokenKind::LParen)) {
        return std::nullopt;
      }
      auto delay = parse_expr();
      if (!delay || !expect(TokenKind::RParen)) {
        return std::nullopt;
      }
      steps.push_back(RetryStep{true, std::move(*delay)});
      if (!expect(TokenKind::Then)) {
        return std::nullopt;
      }
      continue;
    }
    auto expr = parse_expr();
    if (!expr) {
      return std::nullopt;
    }
    if (eat(TokenKind::Then)) {
      steps.push_back(RetryStep{false, std::move(*expr)});
      continue;
    }
    if (steps.empty()) {
      return ArmBody{ArmBody::ExprBody{std::move(*expr)}};
    }
    error("expected `retry` after `then`", expr->span);
    return std::nullopt;
  }
}

// pattern := `_` | ident [`(` [pattern (`,` pattern)* [`,`]] `)`]
std::optional<Pattern> Parser::parse_pattern() {
  if (at(TokenKind::Ident) && peek().text == "_") {
    return Pattern{Pattern::Wildcard{}, advance().span};
  }
  auto name = expect_ident();
  if (!name) {
    return std::nullopt;
  }
  if (at(TokenKind::LParen)) {
    Nesting nesting(*this);
    if (!nesting.enter()) {
      return std::nullopt;
    }
    advance();
    Pattern::Variant variant{std::string(name->text), {}};
    while (!at(TokenKind::RParen) && !at(TokenKind::Eof)) {
      auto arg = parse_pattern();
      if (!arg) {
        return std::nullopt;
      }
      variant.args.push_back(std::move(*arg));
      if (!eat(TokenKind::Comma)) {
        break;
      }
    }
    if (!expect(TokenKind::RParen)) {
      return std::nullopt;
    }
    return Pattern{std::move(variant), span_from(name->span.start)};
  }
  // Constructors are capitalised (NotFound); anything else binds a variable (err).
  if (starts_upper_case(name->text)) {
    return Pattern{Pattern::Variant{std::string(name->text), {}}, name->span};
  }
  return Pattern{Pattern::Bind{std::string(name->text)}, name->span};
}

}  // namespace quarn::syntax
