// The checker's walk over statements and expressions. It infers a Type for every expression
// (lenient: Type::Unknown whenever it cannot tell, and then it stays quiet) and calls the
// fallibility and secret-leak rules where they apply. Recursion follows the tree, whose height
// the parser bounds.
#include "analysis/checker.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "analysis/builtins.h"
#include "analysis/declarations.h"
#include "analysis/endpoint_settings.h"
#include "analysis/fallibility.h"
#include "analysis/secrets.h"
#include "support/flat_hash.h"
#include "support/name_table.h"
#include "support/overloaded.h"
#include "syntax/suggest.h"

namespace quarn::analysis {
namespace {

using syntax::Diagnostic;
using syntax::Expr;
using syntax::Span;
using syntax::Stmt;

// Methods whose arguments are read against the elements of the list they are called on.
bool is_list_method(std::string_view name) {
  const BuiltinMethodRow* row = find_builtin_method(name);
  return row != nullptr && row->arguments == MethodArguments::kPerElement;
}

// Identifiers are ASCII, so an upper-case initial is an ASCII capital.
bool starts_upper_case(std::string_view name) {
  return !name.empty() && name.front() >= 'A' && name.front() <= 'Z';
}

// The span of the name that ends `expr` (`.name` or `object.name`): the parser ends those
// expressions with the name's token.
Span trailing_name_span(const Expr& expr, const std::string& name) {
  if (expr.span.end - expr.span.start < name.size()) {
    return expr.span;
  }
  return Span{expr.span.end - name.size(), expr.span.end};
}

// How many candidate names one check may compare in all for "did you mean" help. Each unknown
// name scans every candidate in scope, so a huge program full of misspellings would otherwise
// cost time quadratic in its size; past the budget, unknown names are still reported, only
// without a suggestion. Ordinary programs never come near it.
constexpr std::size_t kSuggestionBudget = std::size_t{1} << 20;

Type unknown() {
  return Type{Type::Unknown{}};
}

bool is_unknown(const Type& type) {
  return std::holds_alternative<Type::Unknown>(type.node);
}

// One lexical scope. Names keep their first-declaration order, so suggestions drawn from the
// scopes come out the same on every run. Names view the tree's strings (or literals).
struct Scope {
  struct Variable {
    Type type;
    std::size_t symbol = 0;  // its index in the symbol index, when one is kept
  };
  NameTable<Variable> types;
};

class Checker {
 public:
  Checker(Declarations declarations, SymbolIndex* symbols)
      : decls_(std::move(declarations)), secrets_(decls_.types), symbols_(symbols) {
    records_.reserve(decls_.types.size());
    for (const auto& [name, fields] : decls_.types) {
      Record& record = *records_.try_emplace(name, Record{&fields, {}}).first;
      if (fields.size() <= kScannedFields) {
        continue;
      }
      record.field_index.reserve(fields.size());
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // A repeated field: the first one is read.
        record.field_index.try_emplace(fields[i].name, i);
      }
    }
    diagnostics_ = std::move(decls_.diagnostics);
  }

  CheckResult run(const syntax::Program& program);

 private:
  // Scopes
  void declare(std::string_view name, Type type, Span declared = {});
  const Scope::Variable* lookup_variable(std::string_view name) const;
  const Type* lookup(std::string_view name) const;
  // A scope left keeps its storage for the next one entered at its depth: most scopes (a block,
  // a match arm, a lambda) hold a handful of names, and entering one allocates nothing.
  void push_scope() {
    if (depth_ == scopes_.size()) {
      scopes_.emplace_back();
    } else {
      scopes_[depth_].types.clear();
    }
    ++depth_;
  }
  void pop_scope() { --depth_; }
  // Leaves every scope and enters a fresh outermost one.
  void reset_scopes() {
    depth_ = 0;
    push_scope();
  }
  // The scopes entered, outermost first.
  std::span<const Scope> open_scopes() const { return {scopes_.data(), depth_}; }

  // Declarations
  void check_flow(const syntax::FlowDecl& flow);
  void check_route(const syntax::RouteDecl& route);

  // Statements
  void check_block(const syntax::Block& block);
  void check_stmt(const Stmt& stmt);
  void check_fetch(const syntax::FetchStmt& fetch);
  void check_fetch_request(const syntax::FetchStmt& fetch);
  void enter_fan_out(const syntax::FanOut& fan_out);
  Type fan_out_element(Type bound, const syntax::Binding& bind);
  void check_flow_call_statement(const Stmt::ExprStmt& expr_stmt);
  void check_pipeline_op(const syntax::PipelineOp& op, const Type& item);
  void check_sink(const char* sink, const Expr& expr);

  // Expressions; `item` is the list element type inside pipeline and list-method arguments.
  Type check_expr(const Expr& expr, const Type* item);
  Type check_field(const Expr& expr, const Expr::Field& field, const Type* item);
  Type check_index(const Expr::Index& index, const Type* item);
  void check_headers(const syntax::FetchStmt& fetch);
  template <typename Stmts>
  void warn_unreachable(const Stmts& stmts);
  void check_mock_methods(const syntax::MockDecl& mock);
  Type check_call(const Expr::Call& call, const Type* item);
  void check_item_argument(const Expr& argument, const Type& item);
  Type check_match(const Expr& expr, const Expr::MatchExpr& match, const Type* item);
  void bind_pattern(const syntax::Pattern& pattern, const Type& scrutinee);
  Type check_field_access(const Type& receiver, const std::string& field, Span field_span,
                          const std::string* receiver_name);
  void check_variable_name(const std::string& name, Span span);
  void check_secret(const std::string& name, Span span, const Type& type);
  bool spend_on_suggestions(std::size_t candidates);

  void report(std::optional<Diagnostic> diagnostic) {
    if (diagnostic) {
      diagnostics_.push_back(std::move(*diagnostic));
    }
  }

  Declarations decls_;
  // A record of at most this many fields is searched field by field: cheaper than a table.
  static constexpr std::size_t kScannedFields = 8;
  // A declared record, as field reads and record literals look it up.
  struct Record {
    const std::vector<CheckedField>* fields = nullptr;
    // For a record of more than kScannedFields fields: field name -> index of its first
    // declaration; empty otherwise.
    FlatHashMap<std::string_view, std::size_t> field_index;
  };
  // The index of the first field of `record` named `field`, if any.
  static std::optional<std::size_t> find_field(const Record& record, std::string_view field);

  // Declared record name -> the record: in a large program a hash lookup stays clear of the
  // ordered table's long pointer chase. The names view `decls_.types`.
  FlatHashMap<std::string_view, Record> records_;
  SecretFieldFinder secrets_;
  std::vector<Diagnostic> diagnostics_;
  std::vector<FallibleBinding> fallible_;  // in recording order
  FlatHashSet<std::string_view> handled_;  // names matched on or returned anywhere (views)
  const char* sink_ = nullptr;             // set while an expression flowing into a sink is checked
  bool in_route_ = false;                  // a `return` is a sink only in a server route
  std::vector<Scope> scopes_;              // innermost last; only the first `depth_` are entered
  std::size_t depth_ = 0;
  std::size_t suggestion_budget_ = kSuggestionBudget;  // candidate comparisons left
  SymbolIndex* symbols_;  // where resolved names are recorded; null when nobody asked
};

// ---------------------------------------------------------------------------------------------
// Program order
// ---------------------------------------------------------------------------------------------

CheckResult Checker::run(const syntax::Program& program) {
  // The top-level script runs in one global scope that no declaration sees.
  reset_scopes();
  std::vector<const Stmt*> script;
  for (const syntax::Item& item : program.items) {
    if (const auto* endpoint = std::get_if<syntax::EndpointDecl>(&item.node)) {
      check_endpoint_settings(*endpoint, diagnostics_);
    }
  }
  for (const syntax::Item& item : program.items) {
    if (const auto* stmt = std::get_if<Stmt>(&item.node)) {
      check_stmt(*stmt);
      script.push_back(stmt);
    }
  }
  warn_unreachable(script);
  for (const syntax::Item& item : program.items) {
    if (const auto* flow = std::get_if<syntax::FlowDecl>(&item.node)) {
      check_flow(*flow);
    } else if (const auto* test = std::get_if<syntax::TestDecl>(&item.node)) {
      reset_scopes();
      check_block(test->body);
    } else if (const auto* server = std::get_if<syntax::ServerDecl>(&item.node)) {
      for (const syntax::RouteDecl& route : server->routes) {
        check_route(route);
      }
    } else if (const auto* mock = std::get_if<syntax::MockDecl>(&item.node)) {
      check_mock_methods(*mock);
    }
  }
  report_unhandled_results(fallible_, handled_, diagnostics_);
  return CheckResult{decls_.endpoints.in_order(), decls_.type_names.in_order(),
                     std::move(decls_.types), std::move(diagnostics_)};
}

void Checker::check_flow(const syntax::FlowDecl& flow) {
  reset_scopes();
  for (const syntax::Param& param : flow.params) {
    declare(param.name, resolve_type(param.ty, decls_.types), param.span);
  }
  check_block(flow.body);
}

void Checker::check_route(const syntax::RouteDecl& route) {
  reset_scopes();
  for (const syntax::PathSegment& segment : route.path.segments) {
    if (const auto* param = std::get_if<syntax::PathSegment::Param>(&segment.node)) {
      if (const auto* var = std::get_if<Expr::Var>(&param->expr.node)) {
        declare(var->name, Type{Type::String{}}, param->expr.span);
      }
    }
  }
  declare("query", unknown());
  declare("query_all", unknown());
  declare("body", unknown());
  declare("headers", unknown());
  in_route_ = true;
  check_block(route.body);
  in_route_ = false;
}

// ---------------------------------------------------------------------------------------------
// Scopes
// ---------------------------------------------------------------------------------------------

void Checker::declare(std::string_view name, Type type, Span declared) {
  std::size_t symbol = 0;
  if (symbols_ != nullptr) {
    symbol = symbols_->variables.size();
    symbols_->variables.push_back(SymbolIndex::Variable{std::string(name), declared, type});
  }
  scopes_[depth_ - 1].types.insert_or_assign(name, Scope::Variable{std::move(type), symbol});
}

const Scope::Variable* Checker::lookup_variable(std::string_view name) const {
  for (std::size_t i = depth_; i-- > 0;) {
    if (const Scope::Variable* variable = scopes_[i].types.find(name)) {
      return variable;
    }
  }
  return nullptr;
}

const Type* Checker::lookup(std::string_view name) const {
  const Scope::Variable* variable = lookup_variable(name);
  return variable != nullptr ? &variable->type : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Statements
// ---------------------------------------------------------------------------------------------

void Checker::check_block(const syntax::Block& block) {
  push_scope();
  for (const Stmt& stmt : block.stmts) {
    check_stmt(stmt);
  }
  pop_scope();
  warn_unreachable(block.stmts);
}

// A mock route answers only requests whose method equals its own as written, and requests
// always carry an upper-case method: any other spelling is a route that never answers.
void Checker::check_mock_methods(const syntax::MockDecl& mock) {
  static constexpr std::array<std::string_view, 7> kMethods = {"GET",   "PUT",    "POST",   "HEAD",
                                                               "PATCH", "DELETE", "OPTIONS"};
  for (const syntax::MockRoute& route : mock.routes) {
    if (std::find(kMethods.begin(), kMethods.end(), route.method) != kMethods.end()) {
      continue;
    }
    std::string upper = route.method;
    for (char& c : upper) {
      c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    bool is_method = std::find(kMethods.begin(), kMethods.end(), upper) != kMethods.end();
    Span method{route.span.start, route.span.start + route.method.size()};
    diagnostics_.push_back(
        Diagnostic::warning("mock route `" + route.method + "` never answers a request", method)
            .with_help(is_method ? "request methods are upper case: write `" + upper + "`"
                                 : "a route starts with GET, POST, PUT, PATCH, DELETE, HEAD or "
                                   "OPTIONS"));
  }
}

// Statements after a `return` in the same list never run: one warning at the first of them.
// `stmts` holds statements or pointers to them.
template <typename Stmts>
void Checker::warn_unreachable(const Stmts& stmts) {
  auto at = [&](std::size_t i) -> const Stmt& {
    if constexpr (std::is_pointer_v<typename Stmts::value_type>) {
      return *stmts[i];
    } else {
      return stmts[i];
    }
  };
  for (std::size_t i = 0; i + 1 < stmts.size(); ++i) {
    if (std::holds_alternative<Stmt::Return>(at(i).node)) {
      diagnostics_.push_back(
          Diagnostic::warning("unreachable statement after `return`", at(i + 1).span)
              .with_related(at(i).span, "the block returns here")
              .with_help("remove it, or move it before the `return`"));
      return;
    }
  }
}

void Checker::check_stmt(const Stmt& stmt) {
  std::visit(Overloaded{
                 [&](const Stmt::Let& let) {
                   declare(let.name, check_expr(let.value, nullptr), stmt.span);
                 },
                 [&](const Stmt::Log& log) { check_sink("a log statement", log.value); },
                 [&](const Stmt::Parallel& parallel) {
                   // No new scope: what a parallel block binds is visible after it.
                   for (const Stmt& inner : parallel.body.stmts) {
                     check_stmt(inner);
                   }
                 },
                 [&](const Stmt::Return& ret) {
                   if (!ret.value) {
                     return;
                   }
                   if (const auto* var = std::get_if<Expr::Var>(&ret.value->node)) {
                     handled_.insert(var->name);  // returning a result propagates it
                   }
                   if (in_route_) {
                     check_sink("an HTTP response", *ret.value);
                   } else {
                     check_expr(*ret.value, nullptr);
                   }
                 },
                 [&](const Stmt::Assert& assert_stmt) { check_expr(assert_stmt.cond, nullptr); },
                 [](const Stmt::UsingMock&) {},
                 [&](const Stmt::ExprStmt& expr_stmt) {
                   if (expr_stmt.fan_out) {
                     check_flow_call_statement(expr_stmt);
                     return;
                   }
                   Type type = check_expr(expr_stmt.expr, nullptr);
                   if (expr_stmt.bind) {
                     declare(expr_stmt.bind->name,
                             expr_stmt.bind->ty ? resolve_type(*expr_stmt.bind->ty, decls_.types)
                                                : std::move(type),
                             expr_stmt.bind->span);
                   }
                 },
                 [&](const Stmt::Fetch& fetch) { check_fetch(*fetch); },
             },
             stmt.node);
}

// Checks `expr` as the value that flows into `sink`, restoring the previous sink afterwards.
void Checker::check_sink(const char* sink, const Expr& expr) {
  const char* saved = sink_;
  sink_ = sink;
  Type type = check_expr(expr, nullptr);
  report(check_secret_carrier(sink_, expr, type, secrets_));
  sink_ = saved;
}

// ---------------------------------------------------------------------------------------------
// Fan-out
// ---------------------------------------------------------------------------------------------

// Checks the list of `fan_out` in the enclosing scope, then opens the scope in which its name
// holds one element; the caller checks the request parts or call arguments and pops it.
void Checker::enter_fan_out(const syntax::FanOut& fan_out) {
  Type list = check_expr(fan_out.list, nullptr);
  std::optional<Type> element = element_type(list);
  if (!element && !is_unknown(list)) {
    diagnostics_.push_back(Diagnostic::error("`for " + fan_out.name + " in` needs a list, found `" +
                                                 display_type(list) + "`",
                                             fan_out.list.span)
                               .with_help("a fan-out makes one request per element of a list"));
  }
  push_scope();
  declare(fan_out.name, element.value_or(unknown()), fan_out.name_span);
}

// The type of one element's result, given the written type `bound` of a fan-out's binding:
// the binding holds the list of results in input order.
Type Checker::fan_out_element(Type bound, const syntax::Binding& bind) {
  if (is_unknown(bound)) {
    return bound;
  }
  if (const auto* list = std::get_if<Type::List>(&bound.node)) {
    return *list->element;
  }
  diagnostics_.push_back(
      Diagnostic::error("a fan-out binds a list of results, found `" + display_type(bound) + "`",
                        bind.span)
          .with_help("write the element type with `[]`, as in `-> " + bind.name + ": " +
                     display_type(bound) + "[]`"));
  return unknown();
}

// `flow(args) for NAME in EXPR [max N] [-> binding]`: only a call of a declared flow fans out.
void Checker::check_flow_call_statement(const Stmt::ExprStmt& expr_stmt) {
  const syntax::FanOut& fan_out = *expr_stmt.fan_out;
  const auto* call = std::get_if<Expr::Call>(&expr_stmt.expr.node);
  const auto* callee = call != nullptr ? std::get_if<Expr::Var>(&call->callee->node) : nullptr;
  if (callee == nullptr || !decls_.flow_names.contains(callee->name)) {
    diagnostics_.push_back(
        Diagnostic::error("only a fetch or a call of a flow can fan out", expr_stmt.expr.span)
            .with_related(fan_out.span, "the fan-out is written here")
            .with_help("call a flow, as in `load(id) for id in ids`, or use `map` on the list"));
  }
  enter_fan_out(fan_out);
  check_expr(expr_stmt.expr, nullptr);
  pop_scope();
  if (!expr_stmt.bind) {
    return;
  }
  Type bound = unknown();
  if (expr_stmt.bind->ty) {
    bound = resolve_type(*expr_stmt.bind->ty, decls_.types);
    Type element = fan_out_element(bound, *expr_stmt.bind);
    if (std::holds_alternative<Type::Result>(element.node)) {
      fallible_.push_back(FallibleBinding{expr_stmt.bind->name, bound, expr_stmt.bind->span});
    }
  } else {
    bound = Type{Type::List{unknown()}};
  }
  declare(expr_stmt.bind->name, std::move(bound), expr_stmt.bind->span);
}

// ---------------------------------------------------------------------------------------------
// Fetch
// ---------------------------------------------------------------------------------------------

void Checker::check_fetch(const syntax::FetchStmt& fetch) {
  // The fan-out's name is visible in the request parts only.
  if (fetch.fan_out) {
    enter_fan_out(*fetch.fan_out);
  }
  check_fetch_request(fetch);
  if (fetch.fan_out) {
    pop_scope();
  }
  // Only a written type types the response; the endpoint and path never do. The pipeline
  // works on the body of a `Response<T>`; under a fan-out, on each element's.
  Type bound =
      fetch.bind && fetch.bind->ty ? resolve_type(*fetch.bind->ty, decls_.types) : unknown();
  Type single = fetch.fan_out && fetch.bind ? fan_out_element(bound, *fetch.bind) : bound;
  const Type* piped = &single;
  if (const auto* result = std::get_if<Type::Result>(&single.node);
      result != nullptr && std::holds_alternative<Type::Response>(result->success->node)) {
    piped = &*result->success;
  }
  if (const auto* response = std::get_if<Type::Response>(&piped->node)) {
    piped = &*response->body;
  }
  Type item = element_type(*piped).value_or(unknown());
  for (const syntax::PipelineOp& op : fetch.pipeline) {
    check_pipeline_op(op, item);
  }
  if (fetch.bind) {
    if (std::holds_alternative<Type::Result>(single.node)) {
      fallible_.push_back(FallibleBinding{fetch.bind->name, bound, fetch.bind->span});
    }
    if (fetch.fan_out && is_unknown(bound)) {
      bound = Type{Type::List{unknown()}};
    }
    declare(fetch.bind->name, std::move(bound), fetch.bind->span);
  }
}

// The endpoint, path, parameters, headers and body of one request.
void Checker::check_fetch_request(const syntax::FetchStmt& fetch) {
  if (!decls_.endpoints.contains(fetch.endpoint)) {
    const std::vector<std::string>& candidates = decls_.endpoints.in_order();
    std::optional<std::string> suggestion;
    if (spend_on_suggestions(candidates.size())) {
      suggestion = syntax::suggest_similar(fetch.endpoint, candidates);
    }
    std::string help = suggestion ? "did you mean `" + *suggestion + "`?"
                                  : "declare it with `endpoint <Name> { base: \"...\" }`";
    diagnostics_.push_back(
        Diagnostic::error("unknown endpoint `" + fetch.endpoint + "`", fetch.endpoint_span)
            .with_help(std::move(help)));
  }
  for (const syntax::PathSegment& segment : fetch.path.segments) {
    if (const auto* param = std::get_if<syntax::PathSegment::Param>(&segment.node)) {
      check_expr(param->expr, nullptr);
    }
  }
  if (fetch.path.trailing_slash) {
    Span slash{fetch.path.span.end - 1, fetch.path.span.end};
    diagnostics_.push_back(Diagnostic::warning("the final `/` of this path is not sent", slash)
                               .with_help("a path ends with its last segment; leave the `/` out"));
  }
  for (const syntax::QueryParam& param : fetch.params) {
    check_expr(param.value, nullptr);
  }
  check_headers(fetch);
  if (fetch.body) {
    check_expr(*fetch.body, nullptr);
    if (fetch.method == "GET" || fetch.method == "HEAD") {
      diagnostics_.push_back(
          Diagnostic::warning("a " + fetch.method + " request with a `body`", fetch.body->span)
              .with_help("servers commonly ignore or refuse the body of a " + fetch.method +
                         "; send data with `fetch post` or `params { ... }`"));
    }
  }
}

void Checker::check_pipeline_op(const syntax::PipelineOp& op, const Type& item) {
  using Op = syntax::PipelineOp;
  std::visit(Overloaded{
                 [&](const Op::Filter& filter) { check_item_argument(filter.pred, item); },
                 [&](const Op::Map& map) { check_item_argument(map.expr, item); },
                 [&](const Op::Sort& sort) { check_expr(sort.key, &item); },
                 [&](const Op::Limit& limit) { check_expr(limit.count, nullptr); },
                 [&](const Op::Skip& skip) { check_expr(skip.count, nullptr); },
                 [](const Op::Reverse&) {},
                 [&](const Op::Unique& unique) {
                   if (unique.by) {
                     check_expr(*unique.by, &item);
                   }
                 },
                 [](const Op::Flatten&) {},
                 [](const Op::Count&) {},
                 [&](const Op::Sum& sum) {
                   if (sum.by) {
                     check_expr(*sum.by, &item);
                   }
                 },
             },
             op.node);
}

// ---------------------------------------------------------------------------------------------
// Expressions
// ---------------------------------------------------------------------------------------------

Type Checker::check_expr(const Expr& expr, const Type* item) {
  return std::visit(
      Overloaded{
          [](const Expr::Int&) { return Type{Type::Int{}}; },
          [](const Expr::Float&) { return Type{Type::Float{}}; },
          [](const Expr::Bool&) { return Type{Type::Bool{}}; },
          [](const Expr::Null&) { return Type{Type::Null{}}; },
          [](const Expr::Duration&) { return Type{Type::Duration{}}; },
          [&](const Expr::Str& str) {
            for (const syntax::StrPart& part : str.parts) {
              if (const auto* interp = std::get_if<syntax::StrPart::Interp>(&part.node)) {
                check_expr(*interp->expr, item);
              }
            }
            return Type{Type::String{}};
          },
          [&](const Expr::Var& var) {
            const Scope::Variable* declared = lookup_variable(var.name);
            Type type = declared != nullptr ? declared->type : unknown();
            if (declared != nullptr && symbols_ != nullptr) {
              symbols_->reads.push_back(SymbolIndex::Read{expr.span, declared->symbol});
            }
            check_secret(var.name, expr.span, type);
            return type;
          },
          [](const Expr::EnvVar&) { return Type{Type::String{}}; },
          [&](const Expr::ImplicitField& field) {
            Span name_span = trailing_name_span(expr, field.name);
            Type type = item != nullptr ? check_field_access(*item, field.name, name_span, nullptr)
                                        : unknown();
            check_secret(field.name, name_span, type);
            return type;
          },
          [&](const Expr::Field& field) { return check_field(expr, field, item); },
          [&](const Expr::Index& index) { return check_index(index, item); },
          [&](const Expr::Call& call) { return check_call(call, item); },
          [&](const Expr::Unary& unary) {
            Type operand = check_expr(*unary.operand, item);
            return unary.op == syntax::UnaryOp::Not ? Type{Type::Bool{}} : operand;
          },
          [&](const Expr::Binary& binary) {
            Type lhs = check_expr(*binary.lhs, item);
            check_expr(*binary.rhs, item);
            switch (binary.op) {
              case syntax::BinOp::Add:
              case syntax::BinOp::Sub:
              case syntax::BinOp::Mul:
                return lhs;
              default:
                return Type{Type::Bool{}};
            }
          },
          [&](const Expr::Record& record) {
            for (const syntax::RecordField& field : record.fields) {
              check_expr(*field.value, item);
            }
            if (record.type_name && records_.contains(*record.type_name)) {
              return Type{Type::Named{*record.type_name}};
            }
            return unknown();
          },
          [&](const Expr::List& list) {
            std::optional<Type> first;
            for (const Expr& element : list.items) {
              Type type = check_expr(element, item);
              if (!first) {
                first = std::move(type);
              }
            }
            return Type{Type::List{first ? std::move(*first) : unknown()}};
          },
          [&](const Expr::Spread& spread) { return check_expr(*spread.inner, item); },
          [&](const Expr::Lambda& lambda) {
            // Outside pipeline and list-method arguments the parameter is not declared.
            check_expr(*lambda.body, item);
            return unknown();
          },
          [&](const Expr::MatchExpr& match) { return check_match(expr, match, item); },
      },
      expr.node);
}

// Header names are sent as written, so each must be a token: letters, digits and
// !#$%&'*+-.^_`|~. Values are checked when the request is built.
void Checker::check_headers(const syntax::FetchStmt& fetch) {
  auto is_token_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  for (const syntax::HeaderEntry& header : fetch.headers) {
    if (header.name.empty() ||
        !std::all_of(header.name.begin(), header.name.end(), is_token_char)) {
      diagnostics_.push_back(
          Diagnostic::error("`" + header.name + "` is not a valid header name", header.name_span)
              .with_help("a header name holds only letters, digits and !#$%&'*+-.^_`|~"));
    }
    check_expr(header.value, nullptr);
  }
}

// `object[index]`: a typed list gives its element type (null past either end), anything else
// Unknown. A list indexed by a known non-integer can never find anything.
Type Checker::check_index(const Expr::Index& index, const Type* item) {
  Type receiver = check_expr(*index.object, item);
  Type position = check_expr(*index.index, item);
  if (std::holds_alternative<Type::Named>(receiver.node)) {
    // `record["User-Agent"]` reads a field like `.name` does, names that are no identifier
    // included.
    const auto* key = std::get_if<Expr::Str>(&index.index->node);
    if (key != nullptr && key->parts.size() == 1) {
      if (const auto* text = std::get_if<syntax::StrPart::Text>(&key->parts.front().node)) {
        return check_field_access(receiver, text->text, index.index->span, nullptr);
      }
    }
    return unknown();
  }
  std::optional<Type> element = element_type(receiver);
  if (!element) {
    return unknown();
  }
  const Type::Node& kind = position.node;
  bool never_a_position =
      std::holds_alternative<Type::String>(kind) || std::holds_alternative<Type::Bool>(kind) ||
      std::holds_alternative<Type::Float>(kind) || std::holds_alternative<Type::Duration>(kind) ||
      std::holds_alternative<Type::Named>(kind) || std::holds_alternative<Type::List>(kind);
  if (never_a_position) {
    diagnostics_.push_back(Diagnostic::error(
        "a list is indexed by an `Integer` position, not by `" + display_type(position) + "`",
        index.index->span));
  }
  return *element;
}

Type Checker::check_field(const Expr& expr, const Expr::Field& field, const Type* item) {
  Type receiver = check_expr(*field.object, item);
  const auto* var = std::get_if<Expr::Var>(&field.object->node);
  if (var != nullptr && is_unknown(receiver)) {
    check_variable_name(var->name, field.object->span);
  }
  Span name_span = trailing_name_span(expr, field.name);
  Type type =
      check_field_access(receiver, field.name, name_span, var != nullptr ? &var->name : nullptr);
  check_secret(field.name, name_span, type);
  return type;
}

// A method call `r.m(args)` reads `r` but never looks `m` up as a field; list methods read
// their arguments against the list's elements.
Type Checker::check_call(const Expr::Call& call, const Type* item) {
  if (const auto* method = std::get_if<Expr::Field>(&call.callee->node)) {
    Type receiver = check_expr(*method->object, item);
    if (std::holds_alternative<Type::Error>(strip_optional(receiver).node) && call.args.empty()) {
      if (std::optional<Type> answer = error_method_type(method->name)) {
        return std::move(*answer);
      }
    }
    if (is_list_method(method->name)) {
      if (std::optional<Type> element = element_type(receiver)) {
        for (const Expr& argument : call.args) {
          check_item_argument(argument, *element);
        }
        return unknown();
      }
    }
  } else {
    check_expr(*call.callee, item);
  }
  for (const Expr& argument : call.args) {
    check_expr(argument, item);
  }
  return unknown();
}

// An argument read against list elements of type `item`: a lambda's parameter is the element.
void Checker::check_item_argument(const Expr& argument, const Type& item) {
  const auto* lambda = std::get_if<Expr::Lambda>(&argument.node);
  if (lambda == nullptr) {
    check_expr(argument, &item);
    return;
  }
  push_scope();
  declare(lambda->param, item, argument.span);
  check_expr(*lambda->body, &item);
  pop_scope();
}

Type Checker::check_match(const Expr& expr, const Expr::MatchExpr& match, const Type* item) {
  Type scrutinee = check_expr(*match.scrutinee, item);
  if (const auto* var = std::get_if<Expr::Var>(&match.scrutinee->node)) {
    handled_.insert(var->name);
  }
  for (const syntax::MatchArm& arm : match.arms) {
    // Each arm binds its pattern in a scope of its own; nothing it declares outlives it.
    push_scope();
    bind_pattern(arm.pattern, scrutinee);
    std::visit(Overloaded{
                   [&](const syntax::ArmBody::ExprBody& body) { check_expr(body.expr, nullptr); },
                   [&](const syntax::ArmBody::BlockBody& body) { check_block(body.block); },
                   [&](const syntax::ArmBody::Retry& retry) {
                     for (const syntax::RetryStep& step : retry.steps) {
                       check_expr(step.expr, nullptr);
                     }
                   },
               },
               arm.body.node);
    pop_scope();
  }
  if (const auto* result = std::get_if<Type::Result>(&scrutinee.node)) {
    report(check_exhaustive(match.arms, *result, expr.span));
  }
  return unknown();
}

void Checker::bind_pattern(const syntax::Pattern& pattern, const Type& scrutinee) {
  std::visit(
      Overloaded{
          [](const syntax::Pattern::Wildcard&) {},
          [&](const syntax::Pattern::Bind& bind) { declare(bind.name, scrutinee, pattern.span); },
          [&](const syntax::Pattern::Variant& variant) {
            const auto* result = std::get_if<Type::Result>(&scrutinee.node);
            Type inner = result == nullptr       ? unknown()
                         : variant.name == "Ok"  ? Type(*result->success)
                         : variant.name == "Err" ? Type{Type::Error{}}
                                                 : unknown();
            for (const syntax::Pattern& argument : variant.args) {
              bind_pattern(argument, inner);
            }
          },
      },
      pattern.node);
}

Type Checker::check_field_access(const Type& receiver, const std::string& field, Span field_span,
                                 const std::string* receiver_name) {
  const Type& stripped = strip_optional(receiver);
  if (const auto* named = std::get_if<Type::Named>(&stripped.node)) {
    const Record* record = records_.find(named->name);
    if (record == nullptr) {
      return unknown();
    }
    const std::vector<CheckedField>& fields = *record->fields;
    std::optional<std::size_t> found = find_field(*record, field);
    if (symbols_ != nullptr) {
      symbols_->field_reads.push_back(
          SymbolIndex::FieldRead{field_span, named->name, found.value_or(SymbolIndex::kNoField)});
    }
    if (found) {
      return fields[*found].type;
    }
    Diagnostic diagnostic =
        Diagnostic::error("no field `" + field + "` on type `" + named->name + "`", field_span);
    if (spend_on_suggestions(fields.size())) {
      std::vector<std::string> candidates;
      candidates.reserve(fields.size());
      for (const CheckedField& declared : fields) {
        candidates.push_back(declared.name);
      }
      if (auto suggestion = syntax::suggest_similar(field, candidates)) {
        diagnostic = std::move(diagnostic).with_help("did you mean `" + *suggestion + "`?");
      }
    }
    diagnostics_.push_back(std::move(diagnostic));
    return unknown();
  }
  if (std::holds_alternative<Type::String>(stripped.node) ||
      std::holds_alternative<Type::Scalar>(stripped.node) ||
      std::holds_alternative<Type::List>(stripped.node)) {
    return field == "length" ? Type{Type::Int{}} : unknown();
  }
  if (std::holds_alternative<Type::Result>(stripped.node)) {
    diagnostics_.push_back(result_field_read_error(field, field_span, receiver_name, stripped));
  }
  if (const auto* response = std::get_if<Type::Response>(&stripped.node)) {
    if (std::optional<Type> type = response_field_type(*response, field)) {
      return std::move(*type);
    }
    diagnostics_.push_back(
        Diagnostic::error("no field `" + field + "` on type `" + display_type(stripped) + "`",
                          field_span)
            .with_help("a response has `status`, `headers` and `body`"));
  }
  return unknown();
}

std::optional<std::size_t> Checker::find_field(const Record& record, std::string_view field) {
  const std::vector<CheckedField>& fields = *record.fields;
  if (fields.size() <= kScannedFields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == field) {
        return i;
      }
    }
    return std::nullopt;
  }
  const std::size_t* found = record.field_index.find(field);
  return found != nullptr ? std::optional(*found) : std::nullopt;
}

void Checker::check_variable_name(const std::string& name, Span span) {
  if (lookup(name) != nullptr || starts_upper_case(name) || decls_.endpoints.contains(name) ||
      decls_.type_names.contains(name) || decls_.flow_names.contains(name) ||
      is_builtin_name(name)) {
    return;
  }
  Diagnostic diagnostic = Diagnostic::error("unknown variable `" + name + "`", span);
  std::size_t count = 0;
  for (const Scope& scope : open_scopes()) {
    count += scope.types.size();
  }
  if (spend_on_suggestions(count)) {
    // Outermost scope first, each in declaration order.
    std::vector<std::string> candidates;
    candidates.reserve(count);
    for (const Scope& scope : open_scopes()) {
      for (const auto& [declared, variable] : scope.types.entries()) {
        candidates.emplace_back(declared);
      }
    }
    if (auto suggestion = syntax::suggest_similar(name, candidates)) {
      diagnostic = std::move(diagnostic).with_help("did you mean `" + *suggestion + "`?");
    }
  }
  diagnostics_.push_back(std::move(diagnostic));
}

void Checker::check_secret(const std::string& name, Span span, const Type& type) {
  report(check_secret_value(sink_, name, span, type));
}

// Takes `candidates` comparisons from the suggestion budget; false once it cannot cover them.
bool Checker::spend_on_suggestions(std::size_t candidates) {
  if (candidates > suggestion_budget_) {
    suggestion_budget_ = 0;
    return false;
  }
  suggestion_budget_ -= candidates;
  return true;
}

}  // namespace

bool is_builtin_name(std::string_view name) {
  for (const BuiltinFunctionRow& row : kBuiltinFunctions) {
    if (row.bare && row.name == name) {
      return true;
    }
  }
  return std::find(std::begin(kBuiltinWords), std::end(kBuiltinWords), name) !=
             std::end(kBuiltinWords) ||
         find_auth_scheme(name) != nullptr;
}

CheckResult check_program(const syntax::Program& program, SymbolIndex* symbols,
                          WrittenFields written) {
  Checker checker(build_declarations(program, written), symbols);
  return checker.run(program);
}

}  // namespace quarn::analysis
