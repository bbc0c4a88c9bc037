// Small helpers of the program model.
#include "syntax/program.h"

#include <algorithm>

#include "support/overloaded.h"

namespace quarn::syntax {
namespace {

// Collects the spans of paths: the walk goes everywhere a statement, and so a fetch, can be.
class PathFinder {
 public:
  // Keeps a reference to the caller's vector and appends to it, so that vector must outlive the
  // finder.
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
  // Records the path's own span before searching its parameters, because a parameter may hold a
  // match whose block arm contains another fetch. The outer span is then appended first and the
  // nested one after it. Literal segments hold no expression and are passed over.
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

  // Dispatches on the statement kind and recurses through block, expr and path until nothing
  // nested is left. A bare `return` has no value, so the optional is tested before it is
  // dereferenced.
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
                   [&](const Stmt::Fetch& boxed) {
                     const FetchStmt& fetch = *boxed;
                     path(fetch.path);
                     if (fetch.body) {
                       expr(*fetch.body);
                     }
                     // Body, parameters and headers sit in separate members and are visited in
                     // this fixed order, whatever order the source wrote them in. The sort in
                     // path_spans makes that harmless.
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
    // For other kinds this recurses through visit_operands: in a call whose argument is a match,
    // the call hands over its callee and then the argument, which takes the match branch below. A
    // leaf such as a number has no operands, which ends the recursion.
    const auto* match = std::get_if<Expr::MatchExpr>(&e.node);
    if (match == nullptr) {
      visit_operands(e, [&](const Expr& operand) { expr(operand); });
      return;
    }
    // visit_operands passes over a match entirely, so the scrutinee and the arms have to be walked
    // by hand here.
    expr(*match->scrutinee);
    for (const MatchArm& arm : match->arms) {
      if (const auto* b = std::get_if<ArmBody::BlockBody>(&arm.body.node)) {
        block(b->block);
      } else if (const auto* x = std::get_if<ArmBody::ExprBody>(&arm.body.node)) {
        expr(x->expr);
      }
    }
  }

  std::vector<Span>& out_;
};

}  // namespace

// Spans may nest: a path at 10..60 whose parameter contains a fetch with a path at 30..35 yields
// both, the outer one first. Callers must not assume that the ranges are disjoint.
std::vector<Span> path_spans(const Program& program) {
  std::vector<Span> out;
  PathFinder finder(out);
  for (const Item& item : program.items) {
    finder.item(item);
  }
  // The walk follows the tree's members rather than the text, so ordering by start offset is what
  // delivers the promised source order.
  std::sort(out.begin(), out.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  return out;
}

// The switch has no default, which lets a compiler warn when a new operator lacks a case. The
// final return is reached only by a value outside the enumerators. The results are string
// literals, so callers never free them.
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
