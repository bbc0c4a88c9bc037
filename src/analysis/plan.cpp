// Lowering of blocks to execution plans and the dependency analysis over their operations.
#include "analysis/plan.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "analysis/free_variables.h"
#include "analysis/types.h"
#include "support/name_table.h"
#include "support/overloaded.h"

namespace quarn::analysis {
namespace {

using namespace syntax;

bool is_result_ref(const TypeRef& type) {
  return result_generic(type) != nullptr;
}

// A written `Result<..>`, or `Result<..>[]` for the binding of a fan-out (`element`).
bool is_result_type(const std::optional<TypeRef>& type, bool element = false) {
  if (!type) {
    return false;
  }
  if (!element) {
    return is_result_ref(*type);
  }
  const auto* list = std::get_if<TypeRef::List>(&type->node);
  return list != nullptr && is_result_ref(*list->inner);
}

// Marks a flow call inside a `parallel` block until the block gives it its group number.
constexpr std::size_t kCallGroupPending = static_cast<std::size_t>(-1);

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Per name, for compute_order_deps: the latest live operation that wrote it, and the live
// operations that read it since.
struct NameState {
  std::size_t latest_writer = kNone;
  std::size_t readers = kNone;  // the newest link of the readers since that write
};

}  // namespace

// Every table and list below is left empty (cleared, its storage kept) by the function using it.
struct PlanScratch::Storage {
  FreeVariableScratch free_variables;
  // compute_deps
  NameTable<std::size_t> latest_binder;
  std::vector<std::size_t> latest_effects;  // what the next effect must follow
  std::vector<std::size_t> group_base;      // what the calls of the current group follow
  std::vector<std::size_t> deps;            // the operation's, gathered here to be copied once
  // compute_order_deps
  NameTable<NameState> names;
  std::vector<std::pair<std::size_t, std::size_t>> reader_links;  // (reader, older link)
  std::vector<std::vector<std::string>> match_writes;
  std::vector<std::size_t> order;
};

PlanScratch::PlanScratch() : storage_(std::make_unique<Storage>()) {}
PlanScratch::~PlanScratch() = default;

namespace {

// Lowers statements to operations whose payloads share the tree's nodes.
class Lowering {
 public:
  Lowering(const std::shared_ptr<const void>& tree, PlanScratch& scratch)
      : tree_(tree), scratch_(scratch) {}

  // Appends the operation(s) of `stmt` to `ops`.
  void lower_stmt(const Stmt& stmt, std::vector<PlanOp>& ops) const;

  ExecutionPlan finish(std::vector<PlanOp> ops) const;

 private:
  mutable std::size_t parallel_depth_ = 0;  // `parallel` blocks around the statement lowered
  mutable std::size_t groups_ = 0;          // parallel blocks seen, numbering the groups
  template <typename T>
  Shared<T> share(const T& node) const {
    return Shared<T>::in(tree_, node);
  }
  template <typename T>
  Shared<T> share(const std::optional<T>& node) const {
    return node ? share(*node) : Shared<T>();
  }
  template <typename T>
  Shared<T> share(const OptionalBox<T>& node) const {
    return node ? share(*node) : Shared<T>();
  }

  OpKind::Fetch lower_fetch(const FetchStmt& fetch) const;
  OpKind::Match lower_match(const Expr::MatchExpr& match, Span span) const;

  const std::shared_ptr<const void>& tree_;
  PlanScratch& scratch_;
};

OpKind::Fetch Lowering::lower_fetch(const FetchStmt& fetch) const {
  OpKind::Fetch out{
      .method = fetch.method,
      .endpoint = fetch.endpoint,
      .endpoint_span = fetch.endpoint_span,
      .path = share(fetch.path),
      .params = share(fetch.params),
      .headers = share(fetch.headers),
      .body = share(fetch.body),
      .pipeline = share(fetch.pipeline),
      .bind_type = {},
      .bind_span = std::nullopt,
      .result_typed = false,
      .endpoint_id = std::nullopt,
      .fan_out = share(fetch.fan_out),
  };
  if (fetch.bind) {
    out.bind_type = share(fetch.bind->ty);
    out.bind_span = fetch.bind->span;
    out.result_typed = is_result_type(fetch.bind->ty, fetch.fan_out.has_value());
    // Under a fan-out each request's response is checked against the element type.
    const auto* list = fetch.fan_out && fetch.bind->ty
                           ? std::get_if<TypeRef::List>(&fetch.bind->ty->node)
                           : nullptr;
    if (list != nullptr) {
      out.bind_type = share(list->inner.get());
    }
  }
  return out;
}

OpKind::Match Lowering::lower_match(const Expr::MatchExpr& match, Span span) const {
  OpKind::Match out{.scrutinee = share(*match.scrutinee), .arms = {}, .span = span};
  out.arms.reserve(match.arms.size());
  for (const MatchArm& arm : match.arms) {
    PlanArm planned{.pattern = share(arm.pattern), .body = PlanArm::Retry{}, .span = arm.span};
    std::visit(
        Overloaded{
            [&](const ArmBody::ExprBody& body) {
              planned.body = PlanArm::ExprBody{share(body.expr)};
            },
            [&](const ArmBody::BlockBody& body) {
              // An arm's block is a plan of its own, outside any `parallel` around the match.
              std::size_t depth = std::exchange(parallel_depth_, 0);
              std::vector<PlanOp> ops;
              ops.reserve(body.block.stmts.size());
              for (const Stmt& inner : body.block.stmts) {
                lower_stmt(inner, ops);
              }
              parallel_depth_ = depth;
              planned.body = PlanArm::BlockBody{Box<ExecutionPlan>(finish(std::move(ops)))};
            },
            [&](const ArmBody::Retry& body) { planned.body = PlanArm::Retry{share(body.steps)}; },
        },
        arm.body.node);
    out.arms.push_back(std::move(planned));
  }
  return out;
}

// The kind below is a placeholder: every statement that appends an operation sets its own.
void Lowering::lower_stmt(const Stmt& stmt, std::vector<PlanOp>& ops) const {
  PlanOp op{.reads = {},
            .deps = {},
            .order_deps = {},
            .binds = std::nullopt,
            .kind = {OpKind::Let{}},
            .index = ops.size(),
            .span = stmt.span,
            .effect = false,
            .live = true};
  bool appended = true;
  std::visit(Overloaded{
                 [&](const Stmt::Let& let) {
                   op.kind.node = OpKind::Let{share(let.value)};
                   op.binds = let.name;
                 },
                 [&](const Stmt::Log& log) {
                   op.kind.node = OpKind::Log{share(log.value)};
                   op.effect = true;
                 },
                 [&](const Stmt::Parallel& parallel) {
                   // The braces add no grouping: the waves decide what runs together. Only
                   // the flow calls directly in them may overlap although they are effects.
                   std::size_t group = ++groups_;
                   ++parallel_depth_;
                   for (const Stmt& inner : parallel.body.stmts) {
                     std::size_t first = ops.size();
                     lower_stmt(inner, ops);
                     for (std::size_t i = first; i < ops.size(); ++i) {
                       if (ops[i].effect_group == kCallGroupPending) {
                         ops[i].effect_group = group;
                       }
                     }
                   }
                   --parallel_depth_;
                   appended = false;
                 },
                 [&](const Stmt::Return& ret) {
                   op.kind.node = OpKind::Return{share(ret.value)};
                   op.effect = true;
                 },
                 [&](const Stmt::Assert& assert_stmt) {
                   op.kind.node = OpKind::Assert{share(assert_stmt.cond)};
                   op.effect = true;
                 },
                 [&](const Stmt::UsingMock&) { appended = false; },
                 [&](const Stmt::ExprStmt& expr_stmt) {
                   if (const auto* match = std::get_if<Expr::MatchExpr>(&expr_stmt.expr.node)) {
                     op.kind.node = Box<OpKind::Match>(lower_match(*match, expr_stmt.expr.span));
                   } else {
                     op.kind.node =
                         OpKind::Expr{.expr = share(expr_stmt.expr),
                                      .fan_out = share(expr_stmt.fan_out),
                                      .result_typed = expr_stmt.fan_out && expr_stmt.bind &&
                                                      is_result_type(expr_stmt.bind->ty, true)};
                   }
                   op.effect = true;
                   if (expr_stmt.bind) {
                     op.binds = expr_stmt.bind->name;
                   }
                   const auto* call = std::get_if<Expr::Call>(&expr_stmt.expr.node);
                   if (parallel_depth_ > 0 && call != nullptr &&
                       std::holds_alternative<Expr::Var>(call->callee->node)) {
                     op.effect_group = kCallGroupPending;
                   }
                 },
                 [&](const Stmt::Fetch& fetch) {
                   op.kind.node = Box<OpKind::Fetch>(lower_fetch(*fetch));
                   op.effect = fetch->method != "GET";
                   if (fetch->bind) {
                     op.binds = fetch->bind->name;
                   }
                 },
             },
             stmt.node);
  if (!appended) {
    return;
  }
  std::span<const std::string_view> reads =
      statement_reads(stmt, scratch_.storage().free_variables);
  op.reads.assign(reads.begin(), reads.end());
  ops.push_back(std::move(op));
}

void sort_unique(std::vector<std::size_t>& indices) {
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
}

// Data dependencies on the latest binder of each name read, and effect order: an effect
// follows the latest effect, or every call of the group just before it; a call of a group
// follows what the group's first call follows. Names are keyed by views of the tree's names and
// of the operations' own bindings, which stay put while this runs.
void compute_deps(std::vector<PlanOp>& ops, PlanScratch::Storage& scratch) {
  NameTable<std::size_t>& latest_binder = scratch.latest_binder;
  std::vector<std::size_t>& latest_effects = scratch.latest_effects;
  std::vector<std::size_t>& group_base = scratch.group_base;
  std::vector<std::size_t>& deps = scratch.deps;
  std::size_t group = 0;
  for (PlanOp& op : ops) {
    deps.clear();
    for (std::string_view name : op.reads) {
      if (const std::size_t* binder = latest_binder.find(name)) {
        deps.push_back(*binder);
      }
    }
    if (op.effect && op.effect_group != 0) {
      if (op.effect_group != group) {
        group = op.effect_group;
        group_base.swap(latest_effects);
        latest_effects.clear();
      }
      deps.insert(deps.end(), group_base.begin(), group_base.end());
      latest_effects.push_back(op.index);
    } else if (op.effect) {
      group = 0;
      deps.insert(deps.end(), latest_effects.begin(), latest_effects.end());
      latest_effects.assign(1, op.index);
    }
    sort_unique(deps);
    op.deps.assign(deps.begin(), deps.end());
    if (op.binds) {
      latest_binder[*op.binds] = op.index;
    }
  }
  latest_binder.clear();
  latest_effects.clear();
  group_base.clear();
  deps.clear();
}

void sort_unique_names(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

void add_plan_writes(const ExecutionPlan& plan, std::vector<std::string>& out);

}  // namespace

std::vector<std::string> op_writes(const PlanOp& op) {
  std::vector<std::string> out;
  if (op.binds) {
    out.push_back(*op.binds);
  }
  const auto* match = op.kind.match();
  if (match == nullptr) {
    return out;
  }
  bool has_retry = false;
  for (const PlanArm& arm : match->arms) {
    add_pattern_names(arm.pattern, out);
    if (const auto* block = std::get_if<PlanArm::BlockBody>(&arm.body)) {
      add_plan_writes(*block->plan, out);
    }
    has_retry = has_retry || std::holds_alternative<PlanArm::Retry>(arm.body);
  }
  const auto* scrutinee = std::get_if<Expr::Var>(&match->scrutinee->node);
  if (has_retry && scrutinee != nullptr) {
    out.push_back(scrutinee->name);
  }
  sort_unique_names(out);
  return out;
}

namespace {

void add_plan_writes(const ExecutionPlan& plan, std::vector<std::string>& out) {
  for (const PlanOp& op : plan.ops) {
    std::vector<std::string> writes = op_writes(op);
    out.insert(out.end(), writes.begin(), writes.end());
  }
}

}  // namespace

const syntax::FanOut* fan_out_of(const PlanOp& op) {
  if (const auto* fetch = op.kind.fetch(); fetch && fetch->fan_out) {
    return &fetch->fan_out.get();
  }
  if (const auto* expr = std::get_if<OpKind::Expr>(&op.kind.node); expr && expr->fan_out) {
    return &expr->fan_out.get();
  }
  if (const auto* call = std::get_if<OpKind::FlowCall>(&op.kind.node); call && call->fan_out) {
    return &call->fan_out.get();
  }
  return nullptr;
}

void compute_order_deps(std::vector<PlanOp>& ops) {
  PlanScratch scratch;
  compute_order_deps(ops, scratch);
}

void compute_order_deps(std::vector<PlanOp>& ops, PlanScratch& own_scratch) {
  // Per name: the latest live operation that wrote it, and the live operations that read it
  // since. A writer must follow both, or a wave could let it overwrite a value before a reader
  // saw it, or let an older write land last. Each reader is listed once and cleared once.
  //
  // Names are keyed by views of strings that stay put while this runs: the operations' reads
  // and bindings, and the write lists of matches kept in `match_writes` (moving the outer vector
  // moves no string). The readers of a name are a chain of links in `reader_links`.
  PlanScratch::Storage& scratch = own_scratch.storage();
  NameTable<NameState>& names = scratch.names;
  std::vector<std::pair<std::size_t, std::size_t>>& reader_links = scratch.reader_links;
  std::size_t reads = 0;
  for (const PlanOp& op : ops) {
    reads += op.live ? op.reads.size() : 0;
  }
  reader_links.reserve(reads);
  std::vector<std::vector<std::string>>& match_writes = scratch.match_writes;
  std::vector<std::size_t>& order = scratch.order;
  for (PlanOp& op : ops) {
    op.order_deps.clear();
    if (!op.live) {
      continue;
    }
    // Only a match writes more than the name it binds (see op_writes).
    std::span<const std::string> writes;
    if (op.kind.match() != nullptr) {
      match_writes.push_back(op_writes(op));
      writes = match_writes.back();
    } else if (op.binds) {
      writes = std::span<const std::string>(&*op.binds, 1);
    }
    order.clear();
    for (const std::string& name : writes) {
      const NameState* state = names.find(name);
      if (state == nullptr) {
        continue;
      }
      if (state->latest_writer != kNone) {
        order.push_back(state->latest_writer);
      }
      for (std::size_t link = state->readers; link != kNone; link = reader_links[link].second) {
        order.push_back(reader_links[link].first);
      }
    }
    if (!order.empty()) {
      sort_unique(order);
      std::set_difference(order.begin(), order.end(), op.deps.begin(), op.deps.end(),
                          std::back_inserter(op.order_deps));
    }
    for (std::string_view name : op.reads) {
      NameState& state = names[name];
      reader_links.emplace_back(op.index, state.readers);
      state.readers = reader_links.size() - 1;
    }
    for (const std::string& name : writes) {
      NameState& state = names[name];
      state.latest_writer = op.index;
      state.readers = kNone;
    }
  }
  names.clear();
  reader_links.clear();
  match_writes.clear();
  order.clear();
}

namespace {

ExecutionPlan Lowering::finish(std::vector<PlanOp> ops) const {
  ExecutionPlan plan;
  plan.ops = std::move(ops);
  plan.tree = tree_;
  compute_deps(plan.ops, scratch_.storage());
  compute_order_deps(plan.ops, scratch_);
  return plan;
}

}  // namespace

ExecutionPlan plan_block(const std::vector<syntax::Stmt>& stmts,
                         const std::shared_ptr<const void>& tree) {
  PlanScratch scratch;
  return plan_block(stmts, tree, scratch);
}

ExecutionPlan plan_block(const std::vector<const syntax::Stmt*>& stmts,
                         const std::shared_ptr<const void>& tree) {
  PlanScratch scratch;
  return plan_block(stmts, tree, scratch);
}

ExecutionPlan plan_block(const std::vector<syntax::Stmt>& stmts,
                         const std::shared_ptr<const void>& tree, PlanScratch& scratch) {
  Lowering lowering(tree, scratch);
  std::vector<PlanOp> ops;
  ops.reserve(stmts.size());  // one operation per statement but for `parallel` and `using`
  for (const Stmt& stmt : stmts) {
    lowering.lower_stmt(stmt, ops);
  }
  return lowering.finish(std::move(ops));
}

ExecutionPlan plan_block(const std::vector<const syntax::Stmt*>& stmts,
                         const std::shared_ptr<const void>& tree, PlanScratch& scratch) {
  Lowering lowering(tree, scratch);
  std::vector<PlanOp> ops;
  ops.reserve(stmts.size());
  for (const Stmt* stmt : stmts) {
    lowering.lower_stmt(*stmt, ops);
  }
  return lowering.finish(std::move(ops));
}

std::string route_path_text(const std::vector<syntax::PathSegment>& segments) {
  if (segments.empty()) {
    return "/";
  }
  std::string out;
  for (const PathSegment& segment : segments) {
    if (!segment.joined) {
      out += '/';
    }
    std::visit(Overloaded{
                   [&](const PathSegment::Literal& literal) { out += literal.text; },
                   [&](const PathSegment::Param&) { out += "{..}"; },
               },
               segment.node);
  }
  return out;
}

}  // namespace quarn::analysis
