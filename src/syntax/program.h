// The program model: the tree the parser builds and every later stage reads. Plain data:
// variants and records that own their children (through Box where the type is recursive), so
// any node can be copied deeply and is destroyed with its owner. The order of the alternatives
// in each variant is the language's fixed order; passes switch over them exhaustively.
//
// Tree height is bounded by the parser's nesting limit, so recursive passes over the tree
// (printer, checker, destructors) cannot overflow the native stack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/box.h"
#include "support/overloaded.h"
#include "syntax/source.h"

namespace quarn::syntax {

struct Expr;
struct Stmt;
struct MatchArm;

// ---------------------------------------------------------------------------------------------
// Types as written
// ---------------------------------------------------------------------------------------------

struct TypeRef {
  struct Named {
    std::string name;
  };
  struct Optional {  // T?
    Box<TypeRef> inner;
  };
  struct List {  // T[]
    Box<TypeRef> inner;
  };
  struct Generic {  // Name<A, B>, possibly with no arguments
    std::string name;
    std::vector<TypeRef> args;
  };
  struct Union {  // A | B, at least two members
    std::vector<TypeRef> members;
  };
  using Node = std::variant<Named, Optional, List, Generic, Union>;
  Node node;
};

// ---------------------------------------------------------------------------------------------
// Patterns
// ---------------------------------------------------------------------------------------------

struct Pattern {
  struct Wildcard {};  // _
  struct Bind {        // a name starting with a lower-case letter or underscore
    std::string name;
  };
  struct Variant {  // a constructor, with or without a parenthesised list
    std::string name;
    std::vector<Pattern> args;
  };
  using Node = std::variant<Wildcard, Bind, Variant>;
  Node node;
  Span span;
};

// ---------------------------------------------------------------------------------------------
// Expressions
// ---------------------------------------------------------------------------------------------

enum class UnaryOp { Not, Neg };

// Keep the comparisons Eq..Ge in step with TokenKind::EqEq..Ge (kComparisonToBinOp).
enum class BinOp { Add, Sub, Mul, Eq, Ne, Lt, Le, Gt, Ge, And, Or };

// The operator as written: "+", "==", "and", ...
const char* binop_text(BinOp op);

struct StrPart {
  struct Text {  // escapes decoded
    std::string text;
  };
  struct Interp {  // {expr}
    Box<Expr> expr;
  };
  std::variant<Text, Interp> node;
};

struct RecordField {
  std::string key;  // a name, a keyword's text or the decoded text of a string (`"User-Agent"`)
  Box<Expr> value;
  Span span;
};

struct Expr {
  struct Int {
    std::int64_t value;
  };
  struct Float {
    double value;
  };
  struct Bool {
    bool value;
  };
  struct Null {};
  struct Duration {
    std::uint64_t millis;
  };
  struct Str {  // never empty: "" holds one empty Text part
    std::vector<StrPart> parts;
  };
  struct Var {
    std::string name;
  };
  struct EnvVar {  // $NAME, without the "$"
    std::string name;
  };
  struct ImplicitField {  // .name
    std::string name;
  };
  struct Field {  // object.name; the name may be a keyword's text
    Box<Expr> object;
    std::string name;
  };
  struct Index {  // object[index], written with no space before `[`
    Box<Expr> object;
    Box<Expr> index;
  };
  struct Call {
    Box<Expr> callee;
    std::vector<Expr> args;
  };
  struct Unary {
    UnaryOp op;
    Box<Expr> operand;
  };
  struct Binary {
    BinOp op;
    Box<Expr> lhs;
    Box<Expr> rhs;
  };
  struct Record {  // { a: 1 } or User { a: 1 }
    OptionalBox<std::string> type_name;
    std::vector<RecordField> fields;
  };
  struct List {
    std::vector<Expr> items;
  };
  struct Spread {  // ...expr, only as a direct item of a List
    Box<Expr> inner;
  };
  struct Lambda {  // param => body
    std::string param;
    Box<Expr> body;
  };
  struct MatchExpr {
    Box<Expr> scrutinee;
    std::vector<MatchArm> arms;
  };
  using Node =
      std::variant<Int, Float, Bool, Null, Duration, Str, Var, EnvVar, ImplicitField, Field, Index,
                   Call, Unary, Binary, Record, List, Spread, Lambda, MatchExpr>;
  Node node;
  Span span;
};

// Calls `visit` on each expression directly inside `expr`, in source order. A string's
// interpolations and everything of a match are left out: passes that care about them (or about
// the statements in a match's block arms) handle those two kinds themselves.
template <typename Visit>
void visit_operands(const Expr& expr, Visit&& visit) {
  std::visit(Overloaded{
                 [](const Expr::Int&) {},
                 [](const Expr::Float&) {},
                 [](const Expr::Bool&) {},
                 [](const Expr::Null&) {},
                 [](const Expr::Duration&) {},
                 [](const Expr::Str&) {},
                 [](const Expr::Var&) {},
                 [](const Expr::EnvVar&) {},
                 [](const Expr::ImplicitField&) {},
                 [&](const Expr::Field& e) { visit(*e.object); },
                 [&](const Expr::Index& e) {
                   visit(*e.object);
                   visit(*e.index);
                 },
                 [&](const Expr::Call& e) {
                   visit(*e.callee);
                   for (const Expr& arg : e.args) {
                     visit(arg);
                   }
                 },
                 [&](const Expr::Unary& e) { visit(*e.operand); },
                 [&](const Expr::Binary& e) {
                   visit(*e.lhs);
                   visit(*e.rhs);
                 },
                 [&](const Expr::Record& e) {
                   for (const RecordField& field : e.fields) {
                     visit(*field.value);
                   }
                 },
                 [&](const Expr::List& e) {
                   for (const Expr& item : e.items) {
                     visit(item);
                   }
                 },
                 [&](const Expr::Spread& e) { visit(*e.inner); },
                 [&](const Expr::Lambda& e) { visit(*e.body); },
                 [](const Expr::MatchExpr&) {},
             },
             expr.node);
}

// ---------------------------------------------------------------------------------------------
// Statements
// ---------------------------------------------------------------------------------------------

struct Block {
  std::vector<Stmt> stmts;
  Span span;  // from "{" to "}"
};

// One step of a retry chain: `wait(expr)` when `is_wait`, else a plain expression.
struct RetryStep {
  bool is_wait = false;
  Expr expr;
};

struct ArmBody {
  struct ExprBody {
    Expr expr;
  };
  struct BlockBody {
    Block block;
  };
  struct Retry {  // step then step then ... retry; possibly no steps
    std::vector<RetryStep> steps;
  };
  std::variant<ExprBody, BlockBody, Retry> node;
};

struct MatchArm {
  Pattern pattern;
  ArmBody body;
  Span span;
};

// `name` or `name: Type`; the span is the name's.
struct Binding {
  std::string name;
  Span span;
  std::optional<TypeRef> ty;
};

// One part of a path: literal text or a `{expr}` parameter. A part normally begins a segment
// (a `/` before it); a `joined` part continues the segment of the part before it, as `.json`
// does in `/files/{name}.json` and `{version}` in `/v{version}`.
struct PathSegment {
  struct Literal {  // the source text exactly as written, not yet percent-encoded
    std::string text;
  };
  struct Param {  // {expr}
    Expr expr;
  };
  std::variant<Literal, Param> node;
  bool joined = false;
};

// No segments denotes the root path "/".
struct Path {
  std::vector<PathSegment> segments;
  Span span;
  bool trailing_slash = false;  // a final `/` after a segment, which adds nothing
};

struct PipelineOp {
  struct Filter {
    Expr pred;
  };
  struct Map {  // also written pluck
    Expr expr;
  };
  struct Sort {
    Expr key;
    bool descending = false;
  };
  struct Limit {  // also written take
    Expr count;
  };
  struct Skip {
    Expr count;
  };
  struct Reverse {};
  struct Unique {
    std::optional<Expr> by;
  };
  struct Flatten {};
  struct Count {};
  struct Sum {
    std::optional<Expr> by;
  };
  using Node = std::variant<Filter, Map, Sort, Limit, Skip, Reverse, Unique, Flatten, Count, Sum>;
  Node node;
  Span span;
};

struct QueryParam {
  std::string name;  // may be a keyword's text
  Expr value;
  Span span;
};

// One entry of a fetch's `headers { ... }` clause. The value is evaluated when the request is
// built; it may carry a credential, so no message, log or report ever shows it.
struct HeaderEntry {
  std::string name;  // an identifier's or keyword's text, or a string's decoded text
  Span name_span;
  Expr value;
  Span span;
};

// `for NAME in EXPR [max N]` on a fetch or a flow-call statement: the request (or call) is made
// once per element of the list, NAME holding the element. NAME is visible only in the request
// parts or the call's arguments.
struct FanOut {
  std::string name;
  Span name_span;
  Expr list;
  std::optional<std::uint64_t> max;  // the static bound on the list's length, when written
  Span span;                         // from `for` to the list or the bound
};

// Members that are large and mostly absent are OptionalBoxes, so that the common statement does
// not carry their size.
struct FetchStmt {
  std::string method = "GET";  // upper case: GET POST PUT PATCH DELETE HEAD OPTIONS
  std::string endpoint;
  Span endpoint_span;
  Path path;
  std::optional<Expr> body;
  std::vector<QueryParam> params;
  std::vector<HeaderEntry> headers;  // in source order
  std::vector<PipelineOp> pipeline;  // applied to each element's response under a fan-out
  OptionalBox<FanOut> fan_out;
  std::optional<Binding> bind;
  Span span;  // from `fetch` to the last token of the statement
};

struct Stmt {
  struct Let {
    std::string name;
    Expr value;
  };
  struct Log {
    Expr value;
  };
  struct Parallel {
    Block body;
  };
  struct Return {
    std::optional<Expr> value;
  };
  struct Assert {
    Expr cond;
  };
  struct UsingMock {
    std::string name;
  };
  struct ExprStmt {
    Expr expr;
    OptionalBox<FanOut> fan_out;  // only on a flow call; the checker says so otherwise
    OptionalBox<Binding> bind;
  };
  // A fetch is by far the largest statement; boxed, it no longer sets the size of every other
  // statement (and of every item) in the tree.
  using Fetch = Box<FetchStmt>;
  using Node = std::variant<Let, Log, Parallel, Return, Assert, UsingMock, ExprStmt, Fetch>;
  Node node;
  Span span;
};

// ---------------------------------------------------------------------------------------------
// Declarations
// ---------------------------------------------------------------------------------------------

struct ConfigEntry {
  std::string key;           // any identifier or keyword text
  std::vector<Expr> values;  // one or more, written one after another
  Span span;
};

struct EndpointDecl {
  std::string name;
  Span name_span;
  std::vector<ConfigEntry> config;
  Span span;
};

struct Constraint {
  struct InRange {  // in lo..hi
    Expr lo;
    Expr hi;
  };
  struct Compare {  // op is one of Eq Ne Lt Le Gt Ge
    BinOp op;
    Expr value;
  };
  bool on_length = false;  // the constraint applies to the value's length
  std::variant<InRange, Compare> node;
};

struct FieldDecl {
  std::string name;  // keywords allowed
  TypeRef ty;
  OptionalBox<Constraint> constraint;  // most fields have none
  Span span;
};

struct TypeDecl {
  std::string name;
  Span name_span;
  bool is_contract = false;
  std::vector<FieldDecl> fields;
  Span span;
};

struct Param {
  std::string name;
  TypeRef ty;
  Span span;
};

struct Budget {
  std::optional<std::uint64_t> requests;
  std::optional<std::uint64_t> parallel;
  std::optional<std::uint64_t> hops;
  Span span;
};

struct FlowDecl {
  std::string name;
  Span name_span;
  std::vector<Param> params;
  OptionalBox<TypeRef> return_type;
  OptionalBox<Budget> budget;
  Block body;
  Span span;
};

struct MockRoute {
  std::string method;  // as written, not validated
  Path path;
  Expr response;
  Span span;
};

struct MockDecl {
  std::string name;
  Span name_span;
  std::vector<MockRoute> routes;
  Span span;
};

struct TestDecl {
  std::string description;  // raw text between the quotes, not decoded
  Block body;
  Span span;
};

struct RouteDecl {
  std::string method;  // as written, not validated
  Path path;
  std::optional<Budget> budget;
  Block body;  // an expression body is stored as a block holding one Return
  Span span;
};

struct ServerDecl {
  std::string name;
  Span name_span;
  std::vector<ConfigEntry> config;
  std::vector<RouteDecl> routes;
  Span span;
};

// ---------------------------------------------------------------------------------------------
// Top level
// ---------------------------------------------------------------------------------------------

struct Item {
  using Node = std::variant<Stmt, EndpointDecl, TypeDecl, FlowDecl, MockDecl, TestDecl, ServerDecl>;
  Node node;
};

// The items in source order; the top-level statements, in order, form the main script.
struct Program {
  std::vector<Item> items;
};

// The spans of every path of `program` (fetches, mock routes, server routes), in source order.
// Tools that work on tokens use them: a path's text is not made of tokens.
std::vector<Span> path_spans(const Program& program);

}  // namespace quarn::syntax
