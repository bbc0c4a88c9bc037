// Statements and blocks, with the fetch statement: method, endpoint, path, body, query
// parameters, pipeline stages and the result binding. Statements have no terminator; each ends
// where its grammar ends.
#include <algorithm>
#include <array>

#include "syntax/parser_state.h"
#include "syntax/pipeline_operators.h"
#include "syntax/suggest.h"

namespace quarn::syntax {
namespace {

// The HTTP method spelled by `word` in any letter case, upper-cased; empty when it is none.
std::string http_method(std::string_view word) {
  // The longest entry has seven letters, which is the limit tested below. A longer method added
  // here needs that limit raised too, or it could never match.
  static constexpr std::array<std::string_view, 7> kMethods = {"GET",   "PUT",    "POST",   "HEAD",
                                                               "PATCH", "DELETE", "OPTIONS"};
  if (word.size() > 7) {
    return {};
  }
  std::string upper(word);
  for (char& c : upper) {
    // Only ASCII letters are shifted, so the result does not depend on the locale: `Post` becomes
    // `POST`, while a word with other bytes keeps them and matches nothing.
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  for (std::string_view method : kMethods) {
    if (upper == method) {
      return upper;
    }
  }
  return {};
}

}  // namespace

// block := `{` stmt* `}`
std::optional<Block> Parser::parse_block() {
  // Held for the whole body, so a block inside a block counts as a further level. Past kMaxNesting
  // the block fails with a diagnostic before its `{` is read.
  Nesting nesting(*this);
  if (!nesting.enter()) {
    return std::nullopt;
  }
  std::size_t start = peek().span.start;
  if (!expect(TokenKind::LBrace)) {
    return std::nullopt;
  }
  ListBuilder<Stmt> stmts(*this);
  // Stopping at Eof too leaves an unclosed block to the expect below, which reports the missing
  // `}` instead of a statement error at the end of the input.
  while (!at(TokenKind::RBrace) && !at(TokenKind::Eof)) {
    auto stmt = parse_statement();
    if (!stmt) {
      return std::nullopt;  // recovery happens at the top level
    }
    stmts.push(std::move(*stmt));
  }
  if (!expect(TokenKind::RBrace)) {
    return std::nullopt;
  }
  Block block;
  block.stmts = stmts.take();
  block.span = span_from(start);
  return block;
}

// stmt := fetch | `parallel` block | `using` `mock` ident | `assert` expr
//       | `let` ident `=` expr | `log` expr | `return` [expr] | expr [fan_out] [`->` binding]
std::optional<Stmt> Parser::parse_statement() {
  std::size_t start = peek().span.start;
  // Call this last in a case: the span is closed at the moment of the call, so tokens read
  // afterwards would fall outside it. It moves from its argument even when given an lvalue.
  auto finish = [&](auto&& node) -> std::optional<Stmt> {
    return Stmt{std::move(node), span_from(start)};
  };
  switch (peek().kind) {
    case TokenKind::Fetch:
      // The `fetch` keyword is still unread here, because parse_fetch takes it itself to get the
      // start of its span. The other keyword cases advance past theirs before going on.
      return parse_fetch();
    case TokenKind::Parallel: {
      advance();
      auto body = parse_block();
      if (!body) {
        return std::nullopt;
      }
      return finish(Stmt::Parallel{std::move(*body)});
    }
    case TokenKind::Using: {
      advance();
      if (!expect(TokenKind::Mock)) {
        return std::nullopt;
      }
      auto name = expect_ident();
      if (!name) {
        return std::nullopt;
      }
      return finish(Stmt::UsingMock{std::string(name->text)});
    }
    case TokenKind::Assert: {
      advance();
      auto cond = parse_expr();
      if (!cond) {
        return std::nullopt;
      }
      return finish(Stmt::Assert{std::move(*cond)});
    }
    case TokenKind::Let: {
      advance();
      auto name = expect_ident();
      // The short circuit keeps this to one diagnostic: after a missing name, the `=` is not
      // looked for.
      if (!name || !expect(TokenKind::Assign)) {
        return std::nullopt;
      }
      auto value = parse_expr();
      if (!value) {
        return std::nullopt;
      }
      return finish(Stmt::Let{std::string(name->text), std::move(*value)});
    }
    case TokenKind::Log: {
      advance();
      auto value = parse_expr();
      if (!value) {
        return std::nullopt;
      }
      return finish(Stmt::Log{std::move(*value)});
    }
    case TokenKind::Return: {
      advance();
      // With no terminator, a bare `return` is recognised only before `}` or the end of the input.
      // Anything else, even on the next line, goes to parse_expr as the returned value.
      if (at(TokenKind::RBrace) || at(TokenKind::Eof)) {
        return finish(Stmt::Return{std::nullopt});
      }
      auto value = parse_expr();
      if (!value) {
        return std::nullopt;
      }
      return finish(Stmt::Return{std::move(*value)});
    }
    default: {
      auto expr = parse_expr();
      if (!expr) {
        return std::nullopt;
      }
      Stmt::ExprStmt stmt{std::move(*expr), std::nullopt, std::nullopt};
      // The order is fixed: in `expr for x in xs max 5 -> r` the fan-out comes before the binding.
      // Once at_fan_out holds, an empty result from parse_fan_out can only mean a failure that was
      // already reported, never an absent fan-out.
      if (at_fan_out()) {
        stmt.fan_out = parse_fan_out();
        if (!stmt.fan_out) {
          return std::nullopt;
        }
      }
      if (eat(TokenKind::Arrow)) {
        stmt.bind = parse_binding();
        if (!stmt.bind) {
          return std::nullopt;
        }
      }
      return finish(std::move(stmt));
    }
  }
}

// binding := ident [`:` type]
std::optional<Binding> Parser::parse_binding() {
  auto name = expect_ident();
  if (!name) {
    return std::nullopt;
  }
  Binding binding{std::string(name->text), name->span, std::nullopt};
  // The type is optional, but after a `:` it must parse. A failed type drops the whole binding
  // rather than leaving an untyped one.
  if (eat(TokenKind::Colon)) {
    binding.ty = parse_type();
    if (!binding.ty) {
      return std::nullopt;
    }
  }
  return binding;
}

// `for` is no keyword: it starts a fan-out only when a name follows, so a variable called `for`
// keeps its meaning everywhere else.
bool Parser::at_fan_out() const {
  // Looks at two tokens and consumes none, so callers can probe freely: `for item in items`
  // matches, while `for -> x` leaves `for` to be read as a name.
  return at(TokenKind::Ident) && peek().text == "for" && peek_next().kind == TokenKind::Ident;
}

// fan_out := `for` ident `in` expr [`max` int]
std::optional<FanOut> Parser::parse_fan_out() {
  // Takes the `for` unchecked, so the caller must have seen at_fan_out return true.
  std::size_t start = advance().span.start;
  auto name = expect_ident();
  if (!name || !expect(TokenKind::In)) {
    return std::nullopt;
  }
  auto list = parse_expr();
  if (!list) {
    return std::nullopt;
  }
  FanOut fan_out{std::string(name->text), name->span, std::move(*list), std::nullopt, {}};
  // `max` is an ordinary identifier that is special only here, right after the list expression.
  if (at(TokenKind::Ident) && peek().text == "max") {
    advance();
    // The token itself is tested instead of parsing an expression, so `max limit` is refused even
    // if `limit` holds a number.
    if (!at(TokenKind::Int)) {
      diagnostics_.push_back(
          Diagnostic::error(
              "`max` takes a whole number written as it is, found " + peek().describe(),
              peek().span)
              .with_help("write the largest list length the fan-out accepts, as in `max 100`"));
      return std::nullopt;
    }
    fan_out.max = static_cast<std::uint64_t>(advance().int_value);
  }
  fan_out.span = span_from(start);
  return fan_out;
}

// ---------------------------------------------------------------------------------------------
// Fetch
// ---------------------------------------------------------------------------------------------

// fetch := `fetch` [method] ident path clause* (`|` stage)* [fan_out] [`->` binding]
std::optional<Stmt> Parser::parse_fetch() {
  std::size_t start = advance().span.start;
  FetchStmt fetch;
  // A method word is taken only when another identifier, the endpoint, follows: in
  // `fetch GET /x` the word GET is the endpoint's name.
  if (at(TokenKind::Ident) && peek_next().kind == TokenKind::Ident) {
    // If two identifiers follow but the first is no method, nothing is consumed. In `fetch users
    // api /x`, `users` becomes the endpoint and parse_path then complains about `api`.
    std::string method = http_method(peek().text);
    if (!method.empty()) {
      advance();
      fetch.method = std::move(method);
    }
  }
  auto endpoint = expect_ident();
  if (!endpoint) {
    return std::nullopt;
  }
  fetch.endpoint = std::string(endpoint->text);
  fetch.endpoint_span = endpoint->span;
  // parse_path moves the lexer back to read raw text, then refills both lookahead tokens before a
  // successful return, so the clause checks below can peek as usual.
  auto path = parse_path();
  if (!path) {
    return std::nullopt;
  }
  fetch.path = std::move(*path);
  // The clause loop stops without complaint at the first token that starts no clause. The second
  // call then decides whether that token may stand there.
  if (!parse_fetch_clauses(fetch) || !refuse_stray_clause("the path")) {
    return std::nullopt;
  }
  ListBuilder<PipelineOp> stages(*this);
  while (eat(TokenKind::Pipe)) {
    auto stage = parse_stage();
    if (!stage) {
      return std::nullopt;
    }
    stages.push(std::move(*stage));
  }
  fetch.pipeline = stages.take();
  // With no stages the parser has not moved since the check after the clauses, so a second check
  // would only repeat it.
  if (!fetch.pipeline.empty() && !refuse_stray_clause("the pipeline")) {
    return std::nullopt;
  }
  if (at_fan_out()) {
    fetch.fan_out = parse_fan_out();
    if (!fetch.fan_out || !refuse_stray_clause("the fan-out")) {
      return std::nullopt;
    }
  }
  if (eat(TokenKind::Arrow)) {
    fetch.bind = parse_binding();
    if (!fetch.bind || !refuse_stray_clause("the binding")) {
      return std::nullopt;
    }
  }
  fetch.span = span_from(start);
  // Copied out first because the next line moves from `fetch`.
  Span span = fetch.span;
  return Stmt{std::move(fetch), span};
}

// clause := `body` expr | params | headers; each at most once, in any order
bool Parser::parse_fetch_clauses(FetchStmt& fetch) {
  std::array<bool, 3> seen{};  // body, params, headers
  while (true) {
    std::size_t which = 0;
    // `body` counts whatever follows, since its value can be any expression, whereas `headers`
    // counts only before `{` and otherwise stays a plain name. Line breaks are not tested, so
    // clauses may stand on lines of their own.
    if (at(TokenKind::Ident) && peek().text == "body") {
      which = 0;
    } else if (at(TokenKind::Params)) {
      which = 1;
    } else if (at(TokenKind::Ident) && peek().text == "headers" &&
               peek_next().kind == TokenKind::LBrace) {
      which = 2;
    } else {
      return true;
    }
    // Tested before the clause is read, so the first value is never overwritten. In `body a params
    // { } body b` the third round finds seen[0] set and the fetch fails.
    if (seen[which]) {
      static constexpr std::array<const char*, 3> kNames = {"body", "params", "headers"};
      diagnostics_.push_back(Diagnostic::error(std::string("the `") + kNames[which] +
                                                   "` clause is written twice in one fetch",
                                               peek().span)
                                 .with_help("write each clause once"));
      return false;
    }
    seen[which] = true;
    bool parsed = false;
    if (which == 0) {
      // Only `body` has its word consumed here; parse_query_params and parse_headers each take
      // their own.
      advance();
      fetch.body = parse_expr();
      parsed = fetch.body.has_value();
    } else if (which == 1) {
      parsed = parse_query_params(fetch);
    } else {
      parsed = parse_headers(fetch);
    }
    if (!parsed) {
      return false;
    }
  }
}

// A name followed by `{` on the line of a fetch, after `after`, would otherwise start a
// statement of its own (a typed record), silently leaving the fetch without it: an error.
bool Parser::refuse_stray_clause(const char* after) {
  // True means nothing stray was found. A token on a new line belongs to the next statement, so
  // only the rest of the current line is judged, and no token is consumed either way.
  if (on_new_line() || peek().kind == TokenKind::Eof) {
    return true;
  }
  if (at(TokenKind::LBrace)) {
    diagnostics_.push_back(
        Diagnostic::error(std::string("unexpected `{` after ") + after + " of a fetch", peek().span)
            .with_help("a request body is written `body { ... }`, headers `headers { ... }`"));
    return false;
  }
  // Of the keywords only `params` names a clause; `parallel {` starts the next statement.
  bool is_name = at(TokenKind::Ident) || at(TokenKind::Params);
  // Other tokens, such as `|`, `->` or a name without `{`, are left for the later steps of
  // parse_fetch or for the next statement.
  if (!is_name || peek_next().kind != TokenKind::LBrace) {
    return true;
  }
  std::string name = at(TokenKind::Ident) ? std::string(peek().text) : std::string("params");
  static const std::vector<std::string> kClauses = {"body", "params", "headers"};
  bool known = std::find(kClauses.begin(), kClauses.end(), name) != kClauses.end();
  // Cannot hold directly after the path, where the clause loop would have taken the word. It
  // catches a late clause, as in `fetch api /x -> r body { }`, reported as having to come before
  // the binding.
  if (known) {
    diagnostics_.push_back(
        Diagnostic::error("the `" + name + "` clause must come before " + after, peek().span)
            .with_help("write a fetch as: path, clauses (`body`, `params`, `headers`), "
                       "pipeline, `->` binding"));
    return false;
  }
  std::string help = "the clauses of a fetch are `body`, `params` and `headers`";
  // A close spelling replaces the general list of clauses in the help text.
  if (std::optional<std::string> similar = suggest_similar(name, kClauses)) {
    help = "did you mean `" + *similar + "`?";
  }
  diagnostics_.push_back(
      Diagnostic::error("unknown fetch clause `" + name + "`", peek().span).with_help(help));
  return false;
}

// params := `params` `{` (name `:` expr [`,`])* `}`
bool Parser::parse_query_params(FetchStmt& fetch) {
  advance();
  if (!expect(TokenKind::LBrace)) {
    return false;
  }
  ListBuilder<QueryParam> params(*this);
  while (!at(TokenKind::RBrace) && !at(TokenKind::Eof)) {
    // expect_name also accepts keywords, so a parameter may share its name with one. Names are not
    // compared here: a repeated one adds a second entry, in source order.
    auto name = expect_name();
    if (!name || !expect(TokenKind::Colon)) {
      return false;
    }
    auto value = parse_expr();
    if (!value) {
      return false;
    }
    // The span is taken before the comma is eaten, so it covers just the name and its value.
    params.push(
        QueryParam{std::string(name->text), std::move(*value), span_from(name->span.start)});
    // The result is ignored because commas are optional: `{ a: 1 b: 2 }` and a trailing comma are
    // both accepted.
    eat(TokenKind::Comma);
  }
  fetch.params = params.take();
  return expect(TokenKind::RBrace);
}

// headers := `headers` `{` (entry_name `:` expr [`,`])* `}`
bool Parser::parse_headers(FetchStmt& fetch) {
  advance();
  if (!expect(TokenKind::LBrace)) {
    return false;
  }
  ListBuilder<HeaderEntry> headers(*this);
  while (!at(TokenKind::RBrace) && !at(TokenKind::Eof)) {
    // Unlike query parameters, a header name may be quoted, which allows names that are not
    // identifiers, such as `"X-Id"`.
    auto name = parse_entry_name();
    if (!name || !expect(TokenKind::Colon)) {
      return false;
    }
    auto value = parse_expr();
    if (!value) {
      return false;
    }
    headers.push(HeaderEntry{std::move(name->first), name->second, std::move(*value),
                             span_from(name->second.start)});
    eat(TokenKind::Comma);
  }
  fetch.headers = headers.take();
  return expect(TokenKind::RBrace);
}

// entry_name := ident | keyword | Str (without interpolation)
std::optional<std::pair<std::string, Span>> Parser::parse_entry_name() {
  if (!at(TokenKind::Str)) {
    auto name = expect_name();
    if (!name) {
      return std::nullopt;
    }
    return std::pair{std::string(name->text), name->span};
  }
  Token token = advance();
  // Decoding as a normal literal gives names the same escapes: `"a{{b"` yields the one text part
  // `a{b`. An interpolation that fails to parse is reported there and leaves no part, so the loop
  // below refuses only those that did parse.
  Expr text = parse_string_literal(token);
  std::string name;
  for (const StrPart& part : std::get<Expr::Str>(text.node).parts) {
    const auto* plain = std::get_if<StrPart::Text>(&part.node);
    if (plain == nullptr) {
      error("a name cannot hold an interpolation", token.span);
      return std::nullopt;
    }
    name += plain->text;
  }
  return std::pair{std::move(name), token.span};
}

namespace {

// The message for a stage named `op` that is no operator: the spellings in table order, those of
// one operator that follow each other joined by `/`.
std::string unknown_operator_message(std::string_view op) {
  std::string list;
  const PipelineOperatorRow* previous = nullptr;
  std::size_t index = 0;
  for (const PipelineOperatorRow& row : kPipelineOperators) {
    bool last = ++index == std::size(kPipelineOperators);
    if (previous != nullptr) {
      // Rows a1 and a2 of one operator, then b and c of two others, give `a1/a2, b or c`.
      // Spellings of one operator must be neighbours in the table to be joined, and a last row
      // that repeats the operator before it gets `/`, not `or`.
      list += previous->op == row.op ? "/" : last ? " or " : ", ";
    }
    list += row.spelling;
    previous = &row;
  }
  return "unknown pipeline operator `" + std::string(op) + "` (expected " + list + ")";
}

}  // namespace

// stage := ident `(` args `)`, the arguments depending on the operator
std::optional<PipelineOp> Parser::parse_stage() {
  auto name = expect_ident();
  if (!name || !expect(TokenKind::LParen)) {
    return std::nullopt;
  }
  // Looked up only after the `(` was found, so an unknown name without parentheses is reported for
  // the missing `(`.
  const PipelineOperatorRow* row = find_pipeline_operator(name->text);
  if (row == nullptr) {
    error(unknown_operator_message(name->text), name->span);
    return std::nullopt;
  }
  std::optional<Expr> argument;
  bool descending = false;
  // The work is split in two: this switch reads the arguments in the shape the table row names,
  // and the next one builds the node for the operator.
  switch (row->arguments) {
    case PipelineArguments::kExpr:
      argument = parse_expr();
      if (!argument) {
        return std::nullopt;
      }
      break;
    case PipelineArguments::kSortKey:
      argument = parse_by_key();
      if (!argument) {
        return std::nullopt;
      }
      // Noted before the token is eaten. `by: age desc` gives true; `by: age asc` and `by: age`
      // both give false, as ascending is the default.
      descending = at(TokenKind::Desc);
      if (!eat(TokenKind::Desc)) {
        eat(TokenKind::Asc);
      }
      break;
    case PipelineArguments::kOptionalKey:
      // The `)` has to be tested first, because parse_by_key returns nothing only on an error and
      // cannot signal an absent key.
      if (!at(TokenKind::RParen)) {
        argument = parse_by_key();
        if (!argument) {
          return std::nullopt;
        }
      }
      break;
    case PipelineArguments::kNone:
      break;
  }
  PipelineOp::Node node;
  // Filter, Map, Sort, Limit and Skip dereference the argument, so their table rows must use kExpr
  // or kSortKey, the shapes that guarantee one. Changing a row's shape means checking its case
  // here.
  switch (row->op) {
    case PipelineOperator::Filter:
      node = PipelineOp::Filter{std::move(*argument)};
      break;
    case PipelineOperator::Map:
      node = PipelineOp::Map{std::move(*argument)};
      break;
    case PipelineOperator::Sort:
      node = PipelineOp::Sort{std::move(*argument), descending};
      break;
    case PipelineOperator::Limit:
      node = PipelineOp::Limit{std::move(*argument)};
      break;
    case PipelineOperator::Skip:
      node = PipelineOp::Skip{std::move(*argument)};
      break;
    case PipelineOperator::Reverse:
      node = PipelineOp::Reverse{};
      break;
    case PipelineOperator::Unique:
      // The optional itself is moved, not its content, so a stage written without a key stays
      // without one.
      node = PipelineOp::Unique{std::move(argument)};
      break;
    case PipelineOperator::Flatten:
      node = PipelineOp::Flatten{};
      break;
    case PipelineOperator::Count:
      node = PipelineOp::Count{};
      break;
    case PipelineOperator::Sum:
      node = PipelineOp::Sum{std::move(argument)};
      break;
  }
  // The end comes from the token still ahead, which is the `)` if the stage is well formed. If it
  // is not, the span is discarded by the return below.
  Span span{name->span.start, peek().span.end};
  // Surplus arguments are caught here too: an operator that takes none, given `(x)`, fails because
  // `x` is not `)`.
  if (!expect(TokenKind::RParen)) {
    return std::nullopt;
  }
  return PipelineOp{std::move(node), span};
}

// by_key := `by` `:` expr
std::optional<Expr> Parser::parse_by_key() {
  if (!expect(TokenKind::By) || !expect(TokenKind::Colon)) {
    return std::nullopt;
  }
  return parse_expr();
}

}  // namespace quarn::syntax
