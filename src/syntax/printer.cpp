// The canonical printer. Each node kind has one text; binary operands are parenthesised only
// when their operator binds more loosely than the context, so some groupings are not kept.
#include "syntax/printer.h"

#include "support/number_text.h"
#include "support/overloaded.h"

namespace quarn::syntax {
namespace {

std::string indent(int level) { return std::string(static_cast<std::size_t>(level) * 2, ' '); }

// How tightly a binary operator binds: `or` 1, `and` 2, comparisons 3, `+ -` 4, `*` 5.
int binop_level(BinOp op) {
  switch (op) {
    case BinOp::Or: return 1;
    case BinOp::And: return 2;
    case BinOp::Eq:
    case BinOp::Ne:
    case BinOp::Lt:
    case BinOp::Le:
    case BinOp::Gt:
    case BinOp::Ge: return 3;
    case BinOp::Add:
    case BinOp::Sub: return 4;
    case BinOp::Mul: return 5;
  }
  return 0;
}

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

void append_text_part(const std::string& text, std::string& out) {
  for (char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '{': out += "{{"; break;
      case '}': out += "}}"; break;
      default: out += c; break;
    }
  }
}

std::string print_operand(const Expr& operand, int context) {
  const auto* binary = std::get_if<Expr::Binary>(&operand.node);
  std::string text = print_expr(operand, 0);
  if (binary != nullptr && binop_level(binary->op) < context) {
    return "(" + text + ")";
  }
  return text;
}

std::string print_arm_body(const ArmBody& body, int level) {
  return std::visit(
      Overloaded{
          [&](const ArmBody::ExprBody& arm) { return print_expr(arm.expr, level + 1); },
          [&](const ArmBody::BlockBody& arm) {
            return "{\n" + print_stmts(arm.block.stmts, level + 2) + indent(level + 1) + "}";
          },
          [&](const ArmBody::Retry& arm) {
            std::string out;
            for (const RetryStep& step : arm.steps) {
              out += step.is_wait ? "wait(" + print_expr(step.expr) + ")" : print_expr(step.expr);
              out += " then ";
            }
            return out + "retry";
          },
      },
      body.node);
}

std::string print_match(const Expr::MatchExpr& match, int level) {
  std::string out = "match " + print_expr(*match.scrutinee) + " {\n";
  for (const MatchArm& arm : match.arms) {
    out += indent(level + 1) + print_pattern(arm.pattern) + " => " +
           print_arm_body(arm.body, level) + "\n";
  }
  return out + indent(level) + "}";
}

std::string print_fetch(const FetchStmt& fetch) {
  std::string out = "fetch ";
  if (fetch.method != "GET") {
    out += fetch.method + " ";
  }
  out += fetch.endpoint + " " + print_path(fetch.path);
  if (fetch.body) {
    out += " body " + print_expr(*fetch.body);
  }
  if (!fetch.params.empty()) {
    out += " params { " + join(fetch.params, [](const QueryParam& param) {
             return param.name + ": " + print_expr(param.value);
           }) + " }";
  }
  for (const PipelineOp& op : fetch.pipeline) {
    out += " | " + print_op(op);
  }
  if (fetch.bind) {
    out += " -> " + print_binding(*fetch.bind);
  }
  return out;
}

}  // namespace

std::string print_stmts(const std::vector<Stmt>& stmts, int level) {
  std::string out;
  for (const Stmt& stmt : stmts) {
    out += indent(level) + print_stmt(stmt, level) + "\n";
  }
  return out;
}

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
            std::string out = print_expr(expr_stmt.expr, level);
            if (expr_stmt.bind) {
              out += " -> " + print_binding(*expr_stmt.bind);
            }
            return out;
          },
          [](const Stmt::Fetch& fetch) { return print_fetch(fetch); },
      },
      stmt.node);
}

std::string print_expr(const Expr& expr, int level) {
  return std::visit(
      Overloaded{
          [](const Expr::Int& e) { return std::to_string(e.value); },
          [](const Expr::Float& e) { return positional_number_text(e.value); },
          [](const Expr::Bool& e) { return std::string(e.value ? "true" : "false"); },
          [](const Expr::Null&) { return std::string("null"); },
          [](const Expr::Duration& e) { return std::to_string(e.millis) + "ms"; },
          [](const Expr::Str& e) {
            std::string out = "\"";
            for (const StrPart& part : e.parts) {
              if (const auto* text = std::get_if<StrPart::Text>(&part.node)) {
                append_text_part(text->text, out);
              } else {
                out += "{" + print_expr(*std::get<StrPart::Interp>(part.node).expr) + "}";
              }
            }
            return out + "\"";
          },
          [](const Expr::Var& e) { return e.name; },
          [](const Expr::EnvVar& e) { return "$" + e.name; },
          [](const Expr::ImplicitField& e) { return "." + e.name; },
          [](const Expr::Field& e) { return print_expr(*e.object) + "." + e.name; },
          [](const Expr::Call& e) {
            return print_expr(*e.callee) + "(" +
                   join(e.args, [](const Expr& arg) { return print_expr(arg); }) + ")";
          },
          [](const Expr::Unary& e) {
            return (e.op == UnaryOp::Not ? "not " : "-") + print_expr(*e.operand);
          },
          [](const Expr::Binary& e) {
            int context = binop_level(e.op);
            return print_operand(*e.lhs, context) + " " + binop_text(e.op) + " " +
                   print_operand(*e.rhs, context);
          },
          [](const Expr::Record& e) {
            std::string out = e.type_name ? *e.type_name + " " : std::string();
            return out + "{ " + join(e.fields, [](const RecordField& field) {
                     return field.key + ": " + print_expr(*field.value);
                   }) + " }";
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

std::string print_op(const PipelineOp& op) {
  return std::visit(
      Overloaded{
          [](const PipelineOp::Filter& o) { return "filter(" + print_expr(o.pred) + ")"; },
          [](const PipelineOp::Map& o) { return "map(" + print_expr(o.expr) + ")"; },
          [](const PipelineOp::Sort& o) {
            return "sort(by: " + print_expr(o.key) + (o.descending ? " desc)" : " asc)");
          },
          [](const PipelineOp::Limit& o) { return "limit(" + print_expr(o.count) + ")"; },
          [](const PipelineOp::Skip& o) { return "skip(" + print_expr(o.count) + ")"; },
          [](const PipelineOp::Reverse&) { return std::string("reverse()"); },
          [](const PipelineOp::Unique& o) {
            return o.by ? "unique(by: " + print_expr(*o.by) + ")" : std::string("unique()");
          },
          [](const PipelineOp::Flatten&) { return std::string("flatten()"); },
          [](const PipelineOp::Count&) { return std::string("count()"); },
          [](const PipelineOp::Sum& o) {
            return o.by ? "sum(by: " + print_expr(*o.by) + ")" : std::string("sum()");
          },
      },
      op.node);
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

std::string print_binding(const Binding& binding) {
  return binding.ty ? binding.name + ": " + print_type(*binding.ty) : binding.name;
}

std::string print_type(const TypeRef& type) {
  return std::visit(Overloaded{
                        [](const TypeRef::Named& t) { return t.name; },
                        [](const TypeRef::Optional& t) { return print_type(*t.inner) + "?"; },
                        [](const TypeRef::List& t) { return print_type(*t.inner) + "[]"; },
                        [](const TypeRef::Generic& t) {
                          return t.name + "<" + join(t.args, print_type) + ">";
                        },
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
    out += "/";
    if (const auto* literal = std::get_if<PathSegment::Literal>(&segment.node)) {
      out += literal->text;
    } else {
      out += "{" + print_expr(std::get<PathSegment::Param>(segment.node).expr) + "}";
    }
  }
  return out;
}

}  // namespace quarn::syntax
