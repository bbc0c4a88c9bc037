// Small helpers of the program model.
#include "syntax/program.h"

#include <algorithm>

#include "support/overloaded.h"

namespace quarn::syntax {
namespace {

// Collects the spans of paths: the walk goes everywhere a statement, and so a fetch, can be.
class PathFinder {
 public:
  explicit PathFinder(std::vector<Span>& out) : out_(out) {}

  void item(const Item& item) {
    std::visit(Overloaded{
                   [&](const Stmt& s) { stmt(s); },
                   [](const EndpointDecl&) {},
                   [](const TypeDecl&) {},
                   [&](const FlowDecl& flow) { block(flow.body); },
                   [&](const MockDecl& mock) {
                     for (const MockRoute& route : mock.routes) {
                       path(route.path);
                       expr(route.response);
                     }
                   },
                   [&](const TestDecl& test) { block(test.body); },
                   [&](const ServerDecl& server) {
                     for (const RouteDecl& route : server.routes) {
                       path(route.path);
                       block(route.body);
                     }
                   },
               },
               item.node);
  }

 private:
  void path(const Path& p) {
    out_.push_back(p.span);
    for (const PathSegment& segment : p.segments) {
      if (const auto* param = std::get_if<PathSegment::Param>(&segment.node)) {
        expr(param->expr);
      }
    }
  }

  void block(const Block& b) {
    for (const Stmt& s : b.stmts) {
      stmt(s);
    }
  }

  void stmt(const Stmt& s) {
    std::visit(Overloaded{
                   [&](const Stmt::Let& let) { expr(let.value); },
                   [&](const Stmt::Log& log) { expr(log.value); },
                   [&](const Stmt::Parallel& parallel) { block(parallel.body); },
                   [&](const Stmt::Return& ret) {
                     if (ret.value) {
                       expr(*ret.value);
                     }
                   },
                   [&](const Stmt::Assert& assert_stmt) { expr(assert_stmt.cond); },
                   [](const Stmt::UsingMock&) {},
                   [&](const Stmt::ExprStmt& expr_stmt) { expr(expr_stmt.expr); },
                   [&](const Stmt::Fetch& fetch) {
                     path(fetch.path);
                     if (fetch.body) {
                       expr(*fetch.body);
                     }
                     for (const QueryParam& param : fetch.params) {
                       expr(param.value);
                     }
                     for (const HeaderEntry& header : fetch.headers) {
                       expr(header.value);
                     }
                   },
               },
               s.node);
  }

  // Only a match expression holds statements (in block arms); the rest is searched for one.
  void expr(const Expr& e) {
    std::visit(Overloaded{
                   [](const Expr::Int&) {},
                   [](const Expr::Float&) {},
                   [](const Expr::Bool&) {},
                   [](const Expr::Null&) {},
                   [](const Expr::Duration&) {},
                   [](const Expr::Str&) {},  // an interpolation holds no statement
                   [](const Expr::Var&) {},
                   [](const Expr::EnvVar&) {},
                   [](const Expr::ImplicitField&) {},
                   [&](const Expr::Field& f) { expr(*f.object); },
                   [&](const Expr::Index& i) {
                     expr(*i.object);
                     expr(*i.index);
                   },
                   [&](const Expr::Call& c) {
                     expr(*c.callee);
                     for (const Expr& arg : c.args) {
                       expr(arg);
                     }
                   },
                   [&](const Expr::Unary& u) { expr(*u.operand); },
                   [&](const Expr::Binary& b) {
                     expr(*b.lhs);
                     expr(*b.rhs);
                   },
                   [&](const Expr::Record& r) {
                     for (const RecordField& field : r.fields) {
                       expr(*field.value);
                     }
                   },
                   [&](const Expr::List& l) {
                     for (const Expr& item : l.items) {
                       expr(item);
                     }
                   },
                   [&](const Expr::Spread& s) { expr(*s.inner); },
                   [&](const Expr::Lambda& l) { expr(*l.body); },
                   [&](const Expr::MatchExpr& m) {
                     expr(*m.scrutinee);
                     for (const MatchArm& arm : m.arms) {
                       if (const auto* b = std::get_if<ArmBody::BlockBody>(&arm.body.node)) {
                         block(b->block);
                       } else if (const auto* x = std::get_if<ArmBody::ExprBody>(&arm.body.node)) {
                         expr(x->expr);
                       }
                     }
                   },
               },
               e.node);
  }

  std::vector<Span>& out_;
};

}  // namespace

std::vector<Span> path_spans(const Program& program) {
  std::vector<Span> out;
  PathFinder finder(out);
  for (const Item& item : program.items) {
    finder.item(item);
  }
  std::sort(out.begin(), out.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  return out;
}

const char* binop_text(BinOp op) {
  switch (op) {
    case BinOp::Add:
      return "+";
    case BinOp::Sub:
      return "-";
    case BinOp::Mul:
      return "*";
    case BinOp::Eq:
      return "==";
    case BinOp::Ne:
      return "!=";
    case BinOp::Lt:
      return "<";
    case BinOp::Le:
      return "<=";
    case BinOp::Gt:
      return ">";
    case BinOp::Ge:
      return ">=";
    case BinOp::And:
      return "and";
    case BinOp::Or:
      return "or";
  }
  return "?";
}

}  // namespace quarn::syntax
