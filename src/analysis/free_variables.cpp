// Free-variable collection. One walk over the tree keeps a count of the binders (lambda
// parameters, pattern names, names bound in a block arm) that enclose the current node, so a
// variable is free exactly when no enclosing binder names it. This avoids building and
// subtracting a set at every binder.
#include "analysis/free_variables.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "support/overloaded.h"

namespace quarn::analysis {
namespace {

using namespace syntax;

// Appends the names `pattern` binds to `out` (strings or views of the tree's strings).
template <typename Names>
void pattern_names(const Pattern& pattern, Names& out) {
  std::visit(Overloaded{
                 [](const Pattern::Wildcard&) {},
                 [&](const Pattern::Bind& bind) { out.push_back(bind.name); },
                 [&](const Pattern::Variant& variant) {
                   for (const Pattern& arg : variant.args) {
                     pattern_names(arg, out);
                   }
                 },
             },
             pattern.node);
}

template <typename Names>
void block_bound_names(const std::vector<Stmt>& stmts, Names& out) {
  for (const Stmt& s : stmts) {
    std::visit(
        Overloaded{
            [&](const Stmt::Let& let) { out.push_back(let.name); },
            [](const Stmt::Log&) {},
            [&](const Stmt::Parallel& parallel) { block_bound_names(parallel.body.stmts, out); },
            [](const Stmt::Return&) {},
            [](const Stmt::Assert&) {},
            [](const Stmt::UsingMock&) {},
            [&](const Stmt::ExprStmt& expr_stmt) {
              if (expr_stmt.bind) {
                out.push_back(expr_stmt.bind->name);
              }
            },
            [&](const Stmt::Fetch& fetch) {
              if (fetch->bind) {
                out.push_back(fetch->bind->name);
              }
            },
        },
        s.node);
  }
}

// Binder names and free names are views of the tree's strings, which outlive the walk. The walk
// leaves `binders` and `bound` of its scratch as it found them (empty).
class Collector {
 public:
  explicit Collector(FreeVariableScratch& scratch)
      : out_(scratch.names), binders_(scratch.binders), bound_(scratch.bound) {}

  // Names, string interpolations, lambdas (which bind their parameter) and matches need their
  // own handling; every other kind only passes the walk on to its operands.
  void expr(const Expr& e) {
    if (const auto* v = std::get_if<Expr::Var>(&e.node)) {
      variable(v->name);
    } else if (const auto* s = std::get_if<Expr::Str>(&e.node)) {
      for (const StrPart& part : s->parts) {
        if (const auto* interp = std::get_if<StrPart::Interp>(&part.node)) {
          expr(*interp->expr);
        }
      }
    } else if (const auto* l = std::get_if<Expr::Lambda>(&e.node)) {
      bind(l->param);
      expr(*l->body);
      unbind(l->param);
    } else if (const auto* m = std::get_if<Expr::MatchExpr>(&e.node)) {
      match(*m);
    } else {
      visit_operands(e, [&](const Expr& operand) { expr(operand); });
    }
  }

  void stmt(const Stmt& s) {
    std::visit(Overloaded{
                   [&](const Stmt::Let& let) { expr(let.value); },
                   [&](const Stmt::Log& log) { expr(log.value); },
                   [&](const Stmt::Parallel& parallel) {
                     for (const Stmt& inner : parallel.body.stmts) {
                       stmt(inner);
                     }
                   },
                   [&](const Stmt::Return& ret) {
                     if (ret.value) {
                       expr(*ret.value);
                     }
                   },
                   [&](const Stmt::Assert& assert_stmt) { expr(assert_stmt.cond); },
                   [](const Stmt::UsingMock&) {},
                   [&](const Stmt::ExprStmt& expr_stmt) {
                     // A fan-out reads its list; its name is bound in the call only.
                     if (expr_stmt.fan_out) {
                       expr(expr_stmt.fan_out->list);
                       bind(expr_stmt.fan_out->name);
                     }
                     expr(expr_stmt.expr);
                     if (expr_stmt.fan_out) {
                       unbind(expr_stmt.fan_out->name);
                     }
                   },
                   [&](const Stmt::Fetch& fetch) { this->fetch(*fetch); },
               },
               s.node);
  }

 private:
  // Most names are read where no binder encloses them, so the table is only searched when
  // one does; a name leaves it when its last binder closes.
  void variable(std::string_view name) {
    if (bound_.empty() || !bound_.contains(name)) {
      out_.push_back(name);
    }
  }

  void bind(std::string_view name) { ++bound_[name]; }
  void unbind(std::string_view name) {
    auto found = bound_.find(name);
    if (--found->second == 0) {
      bound_.erase(found);
    }
  }
  // Binds the binders pushed since `mark`; unbind_since takes them off again.
  void bind_since(std::size_t mark) {
    for (std::size_t i = mark; i < binders_.size(); ++i) {
      bind(binders_[i]);
    }
  }
  void unbind_since(std::size_t mark) {
    for (std::size_t i = mark; i < binders_.size(); ++i) {
      unbind(binders_[i]);
    }
    binders_.resize(mark);
  }

  void match(const Expr::MatchExpr& m) {
    expr(*m.scrutinee);
    for (const MatchArm& arm : m.arms) {
      const std::size_t pattern_mark = binders_.size();
      pattern_names(arm.pattern, binders_);
      bind_since(pattern_mark);
      std::visit(Overloaded{
                     [&](const ArmBody::ExprBody& body) { expr(body.expr); },
                     [&](const ArmBody::BlockBody& body) {
                       const std::size_t block_mark = binders_.size();
                       block_bound_names(body.block.stmts, binders_);
                       bind_since(block_mark);
                       for (const Stmt& inner : body.block.stmts) {
                         stmt(inner);
                       }
                       unbind_since(block_mark);
                     },
                     [&](const ArmBody::Retry& body) {
                       for (const RetryStep& step : body.steps) {
                         expr(step.expr);
                       }
                     },
                 },
                 arm.body.node);
      unbind_since(pattern_mark);
    }
  }

  void fetch(const FetchStmt& f) {
    if (f.fan_out) {
      expr(f.fan_out->list);
      bind(f.fan_out->name);
    }
    for (const PathSegment& segment : f.path.segments) {
      if (const auto* param = std::get_if<PathSegment::Param>(&segment.node)) {
        expr(param->expr);
      }
    }
    for (const QueryParam& param : f.params) {
      expr(param.value);
    }
    for (const HeaderEntry& header : f.headers) {
      expr(header.value);
    }
    if (f.body) {
      expr(*f.body);
    }
    if (f.fan_out) {
      unbind(f.fan_out->name);
    }
    for (const PipelineOp& op : f.pipeline) {
      std::visit(Overloaded{
                     [&](const PipelineOp::Filter& o) { expr(o.pred); },
                     [&](const PipelineOp::Map& o) { expr(o.expr); },
                     [&](const PipelineOp::Sort& o) { expr(o.key); },
                     [&](const PipelineOp::Limit& o) { expr(o.count); },
                     [&](const PipelineOp::Skip& o) { expr(o.count); },
                     [](const PipelineOp::Reverse&) {},
                     [&](const PipelineOp::Unique& o) {
                       if (o.by) {
                         expr(*o.by);
                       }
                     },
                     [](const PipelineOp::Flatten&) {},
                     [](const PipelineOp::Count&) {},
                     [&](const PipelineOp::Sum& o) {
                       if (o.by) {
                         expr(*o.by);
                       }
                     },
                 },
                 op.node);
    }
  }

  std::vector<std::string_view>& out_;      // free names in reading order, repeats included
  std::vector<std::string_view>& binders_;  // the enclosing match arms' names, innermost last
  std::unordered_map<std::string_view, std::size_t>& bound_;  // enclosing binders per name
};

void add_all(const std::vector<std::string_view>& names, NameSet& out) {
  for (std::string_view name : names) {
    out.insert(std::string(name));
  }
}

}  // namespace

void add_free_variables(const syntax::Expr& expr, NameSet& out) {
  FreeVariableScratch scratch;
  Collector(scratch).expr(expr);
  add_all(scratch.names, out);
}

void add_statement_reads(const syntax::Stmt& stmt, NameSet& out) {
  FreeVariableScratch scratch;
  Collector(scratch).stmt(stmt);
  add_all(scratch.names, out);
}

std::span<const std::string_view> statement_reads(const syntax::Stmt& stmt,
                                                  FreeVariableScratch& scratch) {
  std::vector<std::string_view>& names = scratch.names;
  names.clear();
  Collector(scratch).stmt(stmt);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

void add_pattern_names(const syntax::Pattern& pattern, std::vector<std::string>& out) {
  pattern_names(pattern, out);
}

void add_block_bound_names(const std::vector<syntax::Stmt>& stmts, std::vector<std::string>& out) {
  block_bound_names(stmts, out);
}

}  // namespace quarn::analysis
