// A compact S-expression dump of the program model for parser tests, e.g. `Add(1, Mul(2, 3))`.
// It shows structure unambiguously rather than source text: every node names its variant.
#pragma once

#include <string>
#include <variant>

#include "support/number_text.h"
#include "support/overloaded.h"
#include "syntax/program.h"

namespace quarn::syntax::test {

// Declared up front so dump_list finds every overload.
inline std::string dump(const Expr& expr);
// dump_list looks up dump again when it is instantiated, but argument-dependent lookup then
// searches quarn::syntax, where the model types live, and not this nested namespace. An overload
// that lists use must therefore be declared above the template. The declarations also let the
// overloads recurse through one another, as Expr reaches MatchArm, Block, Stmt and then Expr
// again.
inline std::string dump(const Block& block);
inline std::string dump(const TypeRef& ty);
inline std::string dump(const Pattern& pattern);
inline std::string dump(const StrPart& part);
inline std::string dump(const RecordField& field);
inline std::string dump(const MatchArm& arm);
inline std::string dump(const PipelineOp& op);
inline std::string dump(const QueryParam& param);
inline std::string dump(const Stmt& stmt);
inline std::string dump(const ConfigEntry& entry);
inline std::string dump(const FieldDecl& field);
inline std::string dump(const Param& param);
inline std::string dump(const MockRoute& route);
inline std::string dump(const RouteDecl& route);
inline std::string dump(const Item& item);

// The separator is added once out holds some text, so an empty list gives an empty string and the
// items 1 and 2 give "1, 2". Callers supply the enclosing brackets.
template <typename T>
std::string dump_list(const std::vector<T>& items, const char* separator = ", ") {
  std::string out;
  for (const T& item : items) {
    if (!out.empty()) {
      out += separator;
    }
    out += dump(item);
  }
  return out;
}

// The nesting is written from the outside in, the reverse of the source suffixes: T[]? gives
// Opt(List(T)). std::visit requires one return type from the lambdas, here std::string, which is
// why literals elsewhere in this header are wrapped in std::string.
inline std::string dump(const TypeRef& ty) {
  return std::visit(
      Overloaded{
          [](const TypeRef::Named& t) { return t.name; },
          [](const TypeRef::Optional& t) { return "Opt(" + dump(*t.inner) + ")"; },
          [](const TypeRef::List& t) { return "List(" + dump(*t.inner) + ")"; },
          [](const TypeRef::Generic& t) { return t.name + "<" + dump_list(t.args) + ">"; },
          [](const TypeRef::Union& t) { return "Union(" + dump_list(t.members) + ")"; },
      },
      ty.node);
}

// A binding is wrapped in Bind so that a name that captures a value cannot be mistaken for a
// variant without arguments, which prints as its bare name. Err with a binding e gives
// Err(Bind(e)).
inline std::string dump(const Pattern& pattern) {
  return std::visit(Overloaded{
                        [](const Pattern::Wildcard&) { return std::string("_"); },
                        [](const Pattern::Bind& p) { return "Bind(" + p.name + ")"; },
                        [](const Pattern::Variant& p) {
                          return p.args.empty() ? p.name : p.name + "(" + dump_list(p.args) + ")";
                        },
                    },
                    pattern.node);
}

// The table is indexed by the numeric value of BinOp, so its entries must stay in the order of the
// enumerators. Adding or moving an operator there means changing this list too, or trees would be
// dumped under wrong names.
inline const char* binop_name(BinOp op) {
  static const char* names[] = {"Add", "Sub", "Mul", "Eq",  "Ne", "Lt",
                                "Le",  "Gt",  "Ge",  "And", "Or"};
  return names[static_cast<int>(op)];
}

// Text is put in quotes as stored, without escaping, while an interpolation shows its bare
// expression. The string "total: {n + 1} items" becomes Str("total: ", Add(n, 1), " items").
inline std::string dump(const StrPart& part) {
  return std::visit(Overloaded{
                        [](const StrPart::Text& t) { return "\"" + t.text + "\""; },
                        [](const StrPart::Interp& i) { return dump(*i.expr); },
                    },
                    part.node);
}

inline std::string dump(const RecordField& field) {
  return field.key + ": " + dump(*field.value);
}

inline std::string dump(const ArmBody& body) {
  return std::visit(Overloaded{
                        [](const ArmBody::ExprBody& b) { return dump(b.expr); },
                        [](const ArmBody::BlockBody& b) { return dump(b.block); },
                        [](const ArmBody::Retry& r) {
                          // The steps keep their order, since they are what runs before the retry.
                          // A wait of 2000ms followed by notify(a) gives Retry(Wait(2000ms),
                          // Call(notify, a)), and a plain retry gives Retry(). The loop joins by
                          // index because a RetryStep has no dump overload for dump_list to use.
                          std::string out = "Retry(";
                          for (std::size_t i = 0; i < r.steps.size(); ++i) {
                            out += i == 0 ? "" : ", ";
                            const RetryStep& step = r.steps[i];
                            out += step.is_wait ? "Wait(" + dump(step.expr) + ")" : dump(step.expr);
                          }
                          return out + ")";
                        },
                    },
                    body.node);
}

inline std::string dump(const MatchArm& arm) {
  return dump(arm.pattern) + " => " + dump(arm.body);
}

// Literals carry marks that keep their kinds apart: a float ends in f, so 1.0 and 1 differ, and a
// duration ends in ms. Durations are held in milliseconds, so 2s and 2000ms dump alike and a
// printer may change the unit without changing the tree.
inline std::string dump(const Expr& expr) {
  return std::visit(
      Overloaded{
          [](const Expr::Int& e) { return std::to_string(e.value); },
          [](const Expr::Float& e) { return positional_number_text(e.value) + "f"; },
          [](const Expr::Bool& e) { return std::string(e.value ? "true" : "false"); },
          [](const Expr::Null&) { return std::string("null"); },
          [](const Expr::Duration& e) { return std::to_string(e.millis) + "ms"; },
          [](const Expr::Str& e) { return "Str(" + dump_list(e.parts) + ")"; },
          [](const Expr::Var& e) { return e.name; },
          [](const Expr::EnvVar& e) { return "$" + e.name; },
          [](const Expr::ImplicitField& e) { return "." + e.name; },
          [](const Expr::Field& e) { return "Field(" + dump(*e.object) + ", " + e.name + ")"; },
          [](const Expr::Index& e) {
            return "Index(" + dump(*e.object) + ", " + dump(*e.index) + ")";
          },
          [](const Expr::Call& e) {
            // The comma after the callee depends on there being arguments: f() gives Call(f) and
            // f(a, b) gives Call(f, a, b).
            return "Call(" + dump(*e.callee) + (e.args.empty() ? "" : ", ") + dump_list(e.args) +
                   ")";
          },
          [](const Expr::Unary& e) {
            // Only Not is tested for, so a further unary operator would show up as Neg until it
            // gets a branch here.
            return std::string(e.op == UnaryOp::Not ? "Not(" : "Neg(") + dump(*e.operand) + ")";
          },
          [](const Expr::Binary& e) {
            // Writing the operator in front of its operands makes the grouping explicit without
            // any precedence rules: a - (b - c) gives Sub(a, Sub(b, c)), while (a - b) - c gives
            // Sub(Sub(a, b), c). The round-trip checks of the printer rest on this difference.
            return std::string(binop_name(e.op)) + "(" + dump(*e.lhs) + ", " + dump(*e.rhs) + ")";
          },
          [](const Expr::Record& e) {
            // A record with a type name gives Rec User{id: 1}; without one the name and its space
            // are left out, as in Rec{id: 1}.
            return "Rec" + (e.type_name ? " " + *e.type_name : std::string()) + "{" +
                   dump_list(e.fields) + "}";
          },
          [](const Expr::List& e) { return "[" + dump_list(e.items) + "]"; },
          [](const Expr::Spread& e) { return "..." + dump(*e.inner); },
          [](const Expr::Lambda& e) { return "Lambda(" + e.param + ", " + dump(*e.body) + ")"; },
          [](const Expr::MatchExpr& e) {
            // Arms are joined by semicolons because patterns and bodies can contain commas
            // themselves, as in Match(r; Ok(Bind(v)) => v; _ => 0).
            return "Match(" + dump(*e.scrutinee) + "; " + dump_list(e.arms, "; ") + ")";
          },
      },
      expr.node);
}

inline std::string dump(const Binding& binding) {
  return binding.name + (binding.ty ? ": " + dump(*binding.ty) : std::string());
}

inline std::string dump(const Path& path) {
  if (path.segments.empty()) {
    return "/";
  }
  // A segment of several parts shows them as [part|part].
  std::string out;
  // path.segments is a flat list in which joined marks a part that continues the segment before
  // it. For /v{v}/x the parts are v, {v} (joined) and x. The first opens "/[v", the second adds
  // "|{v}" and closes with "]", the third adds "/x", which gives /[v|{v}]/x.
  for (std::size_t i = 0; i < path.segments.size(); ++i) {
    const PathSegment& segment = path.segments[i];
    // Looks one part ahead to decide whether a bracket is needed. The bounds test must come first,
    // as the last part has no successor to read.
    bool continued = i + 1 < path.segments.size() && path.segments[i + 1].joined;
    if (!segment.joined) {
      out += continued ? "/[" : "/";
    } else {
      out += "|";
    }
    out += std::visit(Overloaded{
                          [](const PathSegment::Literal& l) { return l.text; },
                          [](const PathSegment::Param& p) { return "{" + dump(p.expr) + "}"; },
                      },
                      segment.node);
    // A segment of one part is not joined, so it gets neither the opening nor the closing bracket.
    if (segment.joined && !continued) {
      out += "]";
    }
  }
  return out;
}

// An absent key leaves the parentheses empty, so unique() gives Unique() and unique(by: .k) gives
// Unique(.k).
inline std::string dump_by(const char* name, const std::optional<Expr>& by) {
  return std::string(name) + "(" + (by ? dump(*by) : std::string()) + ")";
}

// The stage is shown by its variant and not by the spelling in the source, so pluck(.id) and
// map(.id) both give Map(.id). Sort marks only the descending direction; no mark means ascending.
inline std::string dump(const PipelineOp& op) {
  return std::visit(Overloaded{
                        [](const PipelineOp::Filter& o) { return "Filter(" + dump(o.pred) + ")"; },
                        [](const PipelineOp::Map& o) { return "Map(" + dump(o.expr) + ")"; },
                        [](const PipelineOp::Sort& o) {
                          return "Sort(" + dump(o.key) + (o.descending ? " desc)" : ")");
                        },
                        [](const PipelineOp::Limit& o) { return "Limit(" + dump(o.count) + ")"; },
                        [](const PipelineOp::Skip& o) { return "Skip(" + dump(o.count) + ")"; },
                        [](const PipelineOp::Reverse&) { return std::string("Reverse()"); },
                        [](const PipelineOp::Unique& o) { return dump_by("Unique", o.by); },
                        [](const PipelineOp::Flatten&) { return std::string("Flatten()"); },
                        [](const PipelineOp::Count&) { return std::string("Count()"); },
                        [](const PipelineOp::Sum& o) { return dump_by("Sum", o.by); },
                    },
                    op.node);
}

inline std::string dump(const QueryParam& param) {
  return param.name + ": " + dump(param.value);
}

// The limit appears only when it is set: for id in xs max 7 gives ForEach(id in xs max 7), and
// without a limit the text ends after the list.
inline std::string dump(const FanOut& fan_out) {
  return "ForEach(" + fan_out.name + " in " + dump(fan_out.list) +
         (fan_out.max ? " max " + std::to_string(*fan_out.max) : std::string()) + ")";
}

// The clauses come out as body, params, headers, pipeline, fan-out and binding, whatever order the
// source had. Two fetches that differ only in the order of their clauses therefore have equal
// dumps. An absent or empty clause leaves no trace.
inline std::string dump(const FetchStmt& f) {
  std::string out = "Fetch(" + f.method + " " + f.endpoint + " " + dump(f.path);
  if (f.body) {
    out += " body " + dump(*f.body);
  }
  if (!f.params.empty()) {
    out += " params{" + dump_list(f.params) + "}";
  }
  // The first header opens the group and the last one closes it, so an empty list writes nothing
  // and a single header does both. Two headers give " headers{X-A: a, Accept: b}".
  for (std::size_t i = 0; i < f.headers.size(); ++i) {
    out += (i == 0 ? " headers{" : ", ") + f.headers[i].name + ": " + dump(f.headers[i].value);
    out += i + 1 == f.headers.size() ? "}" : "";
  }
  for (const PipelineOp& op : f.pipeline) {
    out += " | " + dump(op);
  }
  if (f.fan_out) {
    out += " " + dump(*f.fan_out);
  }
  if (f.bind) {
    out += " -> " + dump(*f.bind);
  }
  return out + ")";
}

// Parallel adds no parentheses of its own because the block brings its braces, as in
// Parallel{Return()}. An expression statement has no wrapper at all: it is the expression's dump,
// followed by its fan-out and binding if it has them.
inline std::string dump(const Stmt& stmt) {
  return std::visit(
      Overloaded{
          [](const Stmt::Let& s) { return "Let(" + s.name + ", " + dump(s.value) + ")"; },
          [](const Stmt::Log& s) { return "Log(" + dump(s.value) + ")"; },
          [](const Stmt::Parallel& s) { return "Parallel" + dump(s.body); },
          [](const Stmt::Return& s) {
            return "Return(" + (s.value ? dump(*s.value) : std::string()) + ")";
          },
          [](const Stmt::Assert& s) { return "Assert(" + dump(s.cond) + ")"; },
          [](const Stmt::UsingMock& s) { return "UsingMock(" + s.name + ")"; },
          [](const Stmt::ExprStmt& s) {
            return dump(s.expr) + (s.fan_out ? " " + dump(*s.fan_out) : std::string()) +
                   (s.bind ? " -> " + dump(*s.bind) : std::string());
          },
          [](const Stmt::Fetch& s) { return dump(*s); },
      },
      stmt.node);
}

inline std::string dump(const Block& block) {
  return "{" + dump_list(block.stmts, "; ") + "}";
}

inline std::string dump(const ConfigEntry& entry) {
  return entry.key + ": " + dump_list(entry.values, " ");
}

// Only limits that are set are shown, each with a leading space, so a limit of 0 stays distinct
// from no limit. requests 5 and hops 2 give "budget( requests=5 hops=2 )", and no limits give
// "budget( )".
inline std::string dump(const Budget& b) {
  auto field = [](const char* name, const std::optional<std::uint64_t>& v) {
    return v ? std::string(" ") + name + "=" + std::to_string(*v) : std::string();
  };
  return "budget(" + field("requests", b.requests) + field("parallel", b.parallel) +
         field("hops", b.hops) + " )";
}

inline std::string dump(const FieldDecl& field) {
  std::string out = field.name + ": " + dump(field.ty);
  if (field.constraint) {
    const Constraint& c = *field.constraint;
    // The word length tells a limit on the value's length from one on the value itself: a range
    // from 1 to 8 gives where(length in 1..8) in the first case and where(in 1..8) in the second.
    out += std::string(" where(") + (c.on_length ? "length " : "");
    out += std::visit(
        Overloaded{
            [](const Constraint::InRange& r) { return "in " + dump(r.lo) + ".." + dump(r.hi); },
            [](const Constraint::Compare& r) {
              return std::string(binop_text(r.op)) + " " + dump(r.value);
            },
        },
        c.node);
    out += ")";
  }
  return out;
}

inline std::string dump(const Param& param) {
  return param.name + ": " + dump(param.ty);
}

inline std::string dump(const MockRoute& r) {
  return r.method + " " + dump(r.path) + " -> " + dump(r.response);
}

inline std::string dump(const RouteDecl& r) {
  return "Route(" + r.method + " " + dump(r.path) + (r.budget ? " " + dump(*r.budget) : "") + " " +
         dump(r.body) + ")";
}

// A statement at the top level is dumped without a wrapper, while declarations name their kind.
// Types and contracts share one node and are told apart by is_contract alone. The return type and
// budget of a flow appear only when present, between its parameters and its body.
inline std::string dump(const Item& item) {
  return std::visit(
      Overloaded{
          [](const Stmt& s) { return dump(s); },
          [](const EndpointDecl& d) {
            return "Endpoint(" + d.name + "; " + dump_list(d.config, "; ") + ")";
          },
          [](const TypeDecl& d) {
            return std::string(d.is_contract ? "Contract(" : "Type(") + d.name + "; " +
                   dump_list(d.fields, "; ") + ")";
          },
          [](const FlowDecl& d) {
            return "Flow(" + d.name + "(" + dump_list(d.params) + ")" +
                   (d.return_type ? " -> " + dump(*d.return_type) : "") +
                   (d.budget ? " " + dump(*d.budget) : "") + " " + dump(d.body) + ")";
          },
          [](const MockDecl& d) {
            return "Mock(" + d.name + "; " + dump_list(d.routes, "; ") + ")";
          },
          [](const TestDecl& d) { return "Test(\"" + d.description + "\" " + dump(d.body) + ")"; },
          [](const ServerDecl& d) {
            return "Server(" + d.name + "; " + dump_list(d.config, "; ") + " " +
                   dump_list(d.routes, " ") + ")";
          },
      },
      item.node);
}

// Items are separated by a newline, with none after the last, and a program without items gives an
// empty string.
inline std::string dump(const Program& program) {
  return dump_list(program.items, "\n");
}

}  // namespace quarn::syntax::test
