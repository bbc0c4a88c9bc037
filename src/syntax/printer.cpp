// The canonical printer. Each node kind has one text, and an operand is parenthesised exactly
// when the parser would otherwise group it differently: a looser operator under a tighter one,
// the right operand of a left-associative operator at its own level, a lambda anywhere but at
// the top (its body reaches as far right as it can), a typed record where the parser reads
// `Name {` as something else. So two different trees never print alike, and printed text reads
// back as the same tree.
#include "syntax/printer.h"

#include "support/escape.h"
#include "support/number_text.h"
#include "support/overloaded.h"
#include "syntax/pipeline_operators.h"

namespace quarn::syntax {
namespace {

// Two spaces per level, so level 3 gives six spaces. The level must not be negative: the cast to
// an unsigned size would turn it into an enormous length.
std::string indent(int level) {
  return std::string(static_cast<std::size_t>(level) * 2, ' ');
}

// How tightly an expression binds, loosest first: a lambda 0, `or` 1, `and` 2, comparisons 3,
// `+ -` 4, `*` 5, prefix operators 6, calls and field accesses 7, everything closed 8. Keep the
// binary levels in step with the parser's.
constexpr int kLambdaLevel = 0;
// One above the tightest binary level, so a binary operand of a prefix operator gets parentheses,
// as in `-(a * b)`, while `-a * b` needs none. A new binary level above `*` would have to push
// this and the two levels below it up.
constexpr int kPrefixLevel = 6;
constexpr int kPostfixLevel = 7;
// Higher than the largest minimum that print_operand is asked for here, kPostfixLevel, so closed
// forms are not parenthesised as operands.
constexpr int kClosedLevel = 8;

// Gives the level for both sides of a decision: expr_level uses it for an operand that is itself
// binary, and print_expr uses it as the minimum for a binary node's own operands.
int binop_level(BinOp op) {
  switch (op) {
    case BinOp::Or:
      return 1;
    case BinOp::And:
      return 2;
    case BinOp::Eq:
    case BinOp::Ne:
    case BinOp::Lt:
    case BinOp::Le:
    case BinOp::Gt:
    case BinOp::Ge:
      return 3;
    case BinOp::Add:
    case BinOp::Sub:
      return 4;
    case BinOp::Mul:
      return 5;
  }
  // Reached only by a value outside the enumerators above. With no default case in the switch, a
  // compiler can warn when a new operator has been given no level.
  return 0;
}

// The generic lambda at the end catches each node kind without a lambda of its own and calls it
// closed. A new kind of expression whose text has an open end needs its own line here, or
// print_operand will leave out parentheses it needs.
int expr_level(const Expr& expr) {
  return std::visit(Overloaded{
                        [](const Expr::Lambda&) { return kLambdaLevel; },
                        [](const Expr::Binary& e) { return binop_level(e.op); },
                        [](const Expr::Unary&) { return kPrefixLevel; },
                        [](const Expr::Field&) { return kPostfixLevel; },
                        [](const Expr::Index&) { return kPostfixLevel; },
                        [](const Expr::Call&) { return kPostfixLevel; },
                        [](const auto&) { return kClosedLevel; },
                    },
                    expr.node);
}

// The separator goes before each item but the first, so there is none at the end and an empty list
// gives an empty string. `print` may be a lambda or one of the print functions themselves, as with
// print_pattern and print_type.
template <typename Item, typename Print>
std::string join(const std::vector<Item>& items, Print print, const char* separator = ", ") {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += separator;
    }
    out += print(items[i]);
  }
  return out;
}

// Shared by string literals and quoted names, so both escape their text by the same rules. It
// appends to `out` and leaves the surrounding quotes to the caller.
void append_text_part(const std::string& text, std::string& out) {
  append_escaped(out, text, kSourceLiteralEscapes);
}

// `operand` in a place that needs at least `min_level`, in parentheses when it binds looser.
std::string print_operand(const Expr& operand, int min_level) {
  // The operand is printed first as if it stood alone, then its level decides about parentheses.
  // For `(a + b) * c` the left operand has level 4 and `*` asks for 5, so it is wrapped; in `a * b
  // + c` it has level 5 against 4 and stays bare.
  std::string text = print_expr(operand, 0);
  return expr_level(operand) < min_level ? "(" + text + ")" : text;
}

// True when `expr` holds a typed record (`Name { ... }`) or a match outside any bracket: in a
// match's scrutinee the parser reads `Name {` as the start of the arms, so such a scrutinee
// is printed in parentheses.
bool has_open_brace_form(const Expr& expr) {
  // Follows only the children printed without brackets of their own. An index, call arguments,
  // list items and the fields of an untyped record sit inside brackets, where `Name {` cannot be
  // taken for the start of the arms, so they are not searched.
  return std::visit(Overloaded{
                        [](const Expr::Record& e) { return e.type_name.has_value(); },
                        [](const Expr::MatchExpr&) { return true; },
                        [](const Expr::Binary& e) {
                          return has_open_brace_form(*e.lhs) || has_open_brace_form(*e.rhs);
                        },
                        [](const Expr::Unary& e) { return has_open_brace_form(*e.operand); },
                        [](const Expr::Field& e) { return has_open_brace_form(*e.object); },
                        [](const Expr::Index& e) { return has_open_brace_form(*e.object); },
                        [](const Expr::Call& e) { return has_open_brace_form(*e.callee); },
                        [](const Expr::Lambda& e) { return has_open_brace_form(*e.body); },
                        [](const auto&) { return false; },
                    },
                    expr.node);
}

// `expr` where a leading brace would mean something else (a block after `=>` in a match
// arm, an escaped brace after the `{` of an interpolation): in parentheses when it starts
// with one.
std::string print_unbraced(const Expr& expr, int level = 0) {
  std::string text = print_expr(expr, level);
  // Looking at the text and not at the node kind also catches a brace that belongs to the leftmost
  // operand: a field access on an untyped record prints as `{ a: 1 }.a` and becomes `({ a: 1
  // }.a)`.
  return text.starts_with("{") ? "(" + text + ")" : text;
}

std::string print_float(double value) {
  std::string text = positional_number_text(value);
  // A float keeps a fraction, so that 1.0 and 1 stay apart.
  if (text.find_first_not_of("-0123456789") == std::string::npos) {
    // Reached when the text holds nothing but digits and minus signs: "2" becomes "2.0", while
    // "2.5" already has its point and is left alone. Without it the text would read back as an
    // Int.
    text += ".0";
  }
  return text;
}

// `level` is that of the line the match starts on. Its arms stand one level deeper, so a block's
// statements go to level + 2 and its closing brace to level + 1; for a match at level 0 that is
// four and two spaces.
std::string print_arm_body(const ArmBody& body, int level) {
  return std::visit(
      Overloaded{
          [&](const ArmBody::ExprBody& arm) { return print_unbraced(arm.expr, level + 1); },
          [&](const ArmBody::BlockBody& arm) {
            return "{\n" + print_stmts(arm.block.stmts, level + 2) + indent(level + 1) + "}";
          },
          [&](const ArmBody::Retry& arm) {
            std::string out;
            // Each step brings its own " then " and the closing `retry` follows the last one, so
            // no steps give just `retry`, and a wait of 500 ms followed by `x` gives `wait(500ms)
            // then x then retry`. The expression of a wait is already inside parentheses; another
            // step may open the arm's body, where a leading brace would read as a block.
            for (const RetryStep& step : arm.steps) {
              out +=
                  step.is_wait ? "wait(" + print_expr(step.expr) + ")" : print_unbraced(step.expr);
              out += " then ";
            }
            return out + "retry";
          },
      },
      body.node);
}

std::string print_match(const Expr::MatchExpr& match, int level) {
  std::string scrutinee = print_expr(*match.scrutinee);
  // The test looks at the tree, since the brace may be deep inside the scrutinee. A scrutinee
  // `User { id: 1 }` has to come out as `match (User { id: 1 }) {`, because its brace would
  // otherwise open the arms.
  if (has_open_brace_form(*match.scrutinee)) {
    scrutinee = "(" + scrutinee + ")";
  }
  std::string out = "match " + scrutinee + " {\n";
  for (const MatchArm& arm : match.arms) {
    out += indent(level + 1) + print_pattern(arm.pattern) + " => " +
           print_arm_body(arm.body, level) + "\n";
  }
  return out + indent(level) + "}";
}

// Puts the clauses in one fixed order, whatever order the source had: body, params, headers,
// pipeline stages, fan-out, binding. A POST with a body and a binding gives `fetch POST api /users
// body x -> r`.
std::string print_fetch(const FetchStmt& fetch) {
  std::string out = "fetch ";
  // GET is left out, so a fetch that spelled it and one that did not print the same text.
  if (fetch.method != "GET") {
    out += fetch.method + " ";
  }
  out += fetch.endpoint + " " + print_path(fetch.path);
  if (fetch.body) {
    out += " body " + print_expr(*fetch.body);
  }
  if (!fetch.params.empty()) {
    out +=
        " params { " +
        join(fetch.params,
             [](const QueryParam& param) { return param.name + ": " + print_expr(param.value); }) +
        " }";
  }
  if (!fetch.headers.empty()) {
    out += " headers { " +
           join(fetch.headers,
                [](const HeaderEntry& header) {
                  // Header names often hold a character that a bare name cannot, such as the
                  // hyphen in `Content-Type`, and print_name then writes them in quotes.
                  return print_name(header.name) + ": " + print_expr(header.value);
                }) +
           " }";
  }
  for (const PipelineOp& op : fetch.pipeline) {
    out += " | " + print_op(op);
  }
  if (fetch.fan_out) {
    out += " " + print_fan_out(*fetch.fan_out);
  }
  if (fetch.bind) {
    out += " -> " + print_binding(*fetch.bind);
  }
  return out;
}

}  // namespace

// Tests ASCII ranges directly, so the answer does not depend on the locale. Empty text and a
// leading digit are refused, as in `2fa`. Keywords pass, which is fine for record keys and header
// names because the parser takes keywords there too.
bool is_plain_name(std::string_view text) {
  if (text.empty() || (text[0] >= '0' && text[0] <= '9')) {
    return false;
  }
  for (char c : text) {
    bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) {
      return false;
    }
  }
  return true;
}

std::string print_name(const std::string& name) {
  if (is_plain_name(name)) {
    return name;
  }
  std::string out = "\"";
  append_text_part(name, out);
  return out + "\"";
}

// Every statement ends with a line break and none comes before the first. Callers therefore write
// `{` and a line break themselves, then indent the closing brace; an empty list adds nothing
// between the two.
std::string print_stmts(const std::vector<Stmt>& stmts, int level) {
  std::string out;
  for (const Stmt& stmt : stmts) {
    out += indent(level) + print_stmt(stmt, level) + "\n";
  }
  return out;
}

// Returns the statement without its first indent or its final line break, which print_stmts adds.
// `level` is that of the statement's own line and serves the lines that follow the first.
std::string print_stmt(const Stmt& stmt, int level) {
  return std::visit(
      Overloaded{
          [](const Stmt::Let& let) { return "let " + let.name + " = " + print_expr(let.value); },
          [](const Stmt::Log& log) { return "log " + print_expr(log.value); },
          [&](const Stmt::Parallel& parallel) {
            return "parallel {\n" + print_stmts(parallel.body.stmts, level + 1) + indent(level) +
                   "}";
          },
          [](const Stmt::Return& ret) {
            return ret.value ? "return " + print_expr(*ret.value) : std::string("return");
          },
          [](const Stmt::Assert& assert_stmt) { return "assert " + print_expr(assert_stmt.cond); },
          [](const Stmt::UsingMock& using_mock) { return "using mock " + using_mock.name; },
          [&](const Stmt::ExprStmt& expr_stmt) {
            // Passes the level on so that the arms and closing brace of a match used as a
            // statement line up with that statement.
            std::string out = print_expr(expr_stmt.expr, level);
            if (expr_stmt.fan_out) {
              out += " " + print_fan_out(*expr_stmt.fan_out);
            }
            if (expr_stmt.bind) {
              out += " -> " + print_binding(*expr_stmt.bind);
            }
            return out;
          },
          [](const Stmt::Fetch& fetch) { return print_fetch(*fetch); },
      },
      stmt.node);
}

// `level` matters only to a match, the one form here that lays itself out over several lines.
// std::visit needs one result type from all the lambdas, which is why the fixed words are wrapped
// in std::string.
std::string print_expr(const Expr& expr, int level) {
  return std::visit(
      Overloaded{
          [](const Expr::Int& e) { return std::to_string(e.value); },
          [](const Expr::Float& e) { return print_float(e.value); },
          [](const Expr::Bool& e) { return std::string(e.value ? "true" : "false"); },
          [](const Expr::Null&) { return std::string("null"); },
          [](const Expr::Duration& e) { return std::to_string(e.millis) + "ms"; },
          [](const Expr::Str& e) {
            std::string out = "\"";
            for (const StrPart& part : e.parts) {
              if (const auto* text = std::get_if<StrPart::Text>(&part.node)) {
                append_text_part(text->text, out);
              } else {
                // The interpolation's own brace comes first, so an untyped record inside it must
                // not start with another: it prints as `{({ a: 1 })}`, since `{{` would read as an
                // escaped brace.
                out += "{" + print_unbraced(*std::get<StrPart::Interp>(part.node).expr) + "}";
              }
            }
            return out + "\"";
          },
          [](const Expr::Var& e) { return e.name; },
          [](const Expr::EnvVar& e) { return "$" + e.name; },
          [](const Expr::ImplicitField& e) { return "." + e.name; },
          [](const Expr::Field& e) {
            // Asks for postfix level on the left, so `(-a).b` keeps its parentheses (6 is below
            // 7), while chains such as `a.b.c` have none.
            return print_operand(*e.object, kPostfixLevel) + "." + e.name;
          },
          [](const Expr::Index& e) {
            return print_operand(*e.object, kPostfixLevel) + "[" + print_expr(*e.index) + "]";
          },
          [](const Expr::Call& e) {
            return print_operand(*e.callee, kPostfixLevel) + "(" +
                   join(e.args, [](const Expr& arg) { return print_expr(arg); }) + ")";
          },
          [](const Expr::Unary& e) {
            return (e.op == UnaryOp::Not ? "not " : "-") + print_operand(*e.operand, kPrefixLevel);
          },
          [](const Expr::Binary& e) {
            // Left-associative: an operand of the same level groups only on the left.
            int level = binop_level(e.op);
            // The right operand needs one level more than the operator. With `-` at level 4, `a -
            // (b - c)` keeps its parentheses because 4 is below 5, and the tree for `(a - b) - c`
            // prints as `a - b - c`.
            return print_operand(*e.lhs, level) + " " + binop_text(e.op) + " " +
                   print_operand(*e.rhs, level + 1);
          },
          [](const Expr::Record& e) {
            std::string out = e.type_name ? *e.type_name + " " : std::string();
            if (e.fields.empty()) {
              return out + "{}";
            }
            return out + "{ " +
                   join(e.fields,
                        [](const RecordField& field) {
                          return print_name(field.key) + ": " + print_expr(*field.value);
                        }) +
                   " }";
          },
          [](const Expr::List& e) {
            return "[" + join(e.items, [](const Expr& item) { return print_expr(item); }) + "]";
          },
          [](const Expr::Spread& e) { return "..." + print_expr(*e.inner); },
          [](const Expr::Lambda& e) { return e.param + " => " + print_expr(*e.body); },
          [&](const Expr::MatchExpr& e) { return print_match(e, level); },
      },
      expr.node);
}

// The name comes from the node's index through the operator table, so a stage written with another
// spelling prints with the table's first one. The parentheses are written even when a stage has no
// arguments.
std::string print_op(const PipelineOp& op) {
  std::string text(pipeline_operator_name(pipeline_operator(op)));
  text += std::visit(Overloaded{
                         [](const PipelineOp::Filter& o) { return "(" + print_expr(o.pred) + ")"; },
                         [](const PipelineOp::Map& o) { return "(" + print_expr(o.expr) + ")"; },
                         [](const PipelineOp::Sort& o) {
                           // The direction is always spelled out, so an ascending sort has a
                           // single text.
                           return "(by: " + print_expr(o.key) + (o.descending ? " desc)" : " asc)");
                         },
                         [](const PipelineOp::Limit& o) { return "(" + print_expr(o.count) + ")"; },
                         [](const PipelineOp::Skip& o) { return "(" + print_expr(o.count) + ")"; },
                         [](const PipelineOp::Unique& o) {
                           return o.by ? "(by: " + print_expr(*o.by) + ")" : std::string("()");
                         },
                         [](const PipelineOp::Sum& o) {
                           return o.by ? "(by: " + print_expr(*o.by) + ")" : std::string("()");
                         },
                         [](const PipelineOp::Reverse&) { return std::string("()"); },
                         [](const PipelineOp::Flatten&) { return std::string("()"); },
                         [](const PipelineOp::Count&) { return std::string("()"); },
                     },
                     op.node);
  return text;
}

std::string print_pattern(const Pattern& pattern) {
  return std::visit(Overloaded{
                        [](const Pattern::Wildcard&) { return std::string("_"); },
                        [](const Pattern::Bind& p) { return p.name; },
                        [](const Pattern::Variant& p) {
                          if (p.args.empty()) {
                            return p.name;
                          }
                          return p.name + "(" + join(p.args, print_pattern) + ")";
                        },
                    },
                    pattern.node);
}

std::string print_fan_out(const FanOut& fan_out) {
  std::string out = "for " + fan_out.name + " in " + print_expr(fan_out.list);
  if (fan_out.max) {
    out += " max " + std::to_string(*fan_out.max);
  }
  return out;
}

std::string print_binding(const Binding& binding) {
  return binding.ty ? binding.name + ": " + print_type(*binding.ty) : binding.name;
}

// Suffixes are added from the inside out, so the order of nesting stays visible: a list of
// optional `A` is `A?[]`, and an optional list of `A` is `A[]?`.
std::string print_type(const TypeRef& type) {
  return std::visit(
      Overloaded{
          [](const TypeRef::Named& t) { return t.name; },
          [](const TypeRef::Optional& t) { return print_type(*t.inner) + "?"; },
          [](const TypeRef::List& t) { return print_type(*t.inner) + "[]"; },
          [](const TypeRef::Generic& t) { return t.name + "<" + join(t.args, print_type) + ">"; },
          [](const TypeRef::Union& t) { return join(t.members, print_type, " | "); },
      },
      type.node);
}

std::string print_path(const Path& path) {
  if (path.segments.empty()) {
    return "/";
  }
  std::string out;
  for (const PathSegment& segment : path.segments) {
    // A joined segment continues the one before it without a slash. The literal `users`, the
    // parameter `id` and a joined literal `.json` give `/users/{id}.json`; a slash before the last
    // would make it a segment of its own.
    if (!segment.joined) {
      out += "/";
    }
    if (const auto* literal = std::get_if<PathSegment::Literal>(&segment.node)) {
      out += literal->text;
    } else {
      out += "{" + print_expr(std::get<PathSegment::Param>(segment.node).expr) + "}";
    }
  }
  return out;
}

}  // namespace quarn::syntax
