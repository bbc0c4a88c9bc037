// Execution plans: every block that runs (the top-level script, a flow, test or route body, the
// block arm of a statement-level match) lowered to a flat list of operations, one per
// statement, each with the variables it reads, the variable it binds, whether it acts outside
// the block, and the earlier operations it must wait for. The optimizer then groups the live
// operations into waves; the cost analysis, the explain report and the executor read the result.
//
// A plan shares the expressions, patterns and paths it needs with the program tree instead of
// copying them: each is a Shared node, which keeps the whole tree alive, so a plan stays valid
// after the Program it came from is gone and copying a plan copies no syntax.
//
// After the optimizer, lower_plan adds to each operation its expressions in lowered form
// (lowered.h): names resolved to slots, built-ins and operators to enum values. That form is
// what the runtime evaluates; the tree nodes stay for the reports (cost, explain, plan graph).
// The runtime reads the plan's runtime view (run_plan.h), made from the lowered members.
#pragma once

#include <cassert>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "analysis/lowered.h"
#include "analysis/run_plan.h"
#include "support/box.h"
#include "support/small_vector.h"
#include "syntax/program.h"

namespace quarn::analysis {

struct ExecutionPlan;

// A read-only node of a program tree held by a plan: a pointer into the tree that shares
// ownership of the whole tree (or of a node made by a pass, such as the optimizer's `let`). It
// reads like the node it points at: it converts to `const T&`, and a list node offers the
// list's reading members, so code written against plain nodes keeps working. An empty Shared
// stands for an absent optional node (no body, no return value, no written type).
template <typename T>
class Shared {
 public:
  Shared() = default;
  explicit Shared(std::shared_ptr<const T> node) : node_(std::move(node)) {}

  // The node `node` inside the tree that `owner` keeps alive.
  static Shared in(const std::shared_ptr<const void>& owner, const T& node) {
    return Shared(std::shared_ptr<const T>(owner, &node));
  }
  // A node of its own, not part of any tree.
  static Shared make(T node) { return Shared(std::make_shared<const T>(std::move(node))); }

  operator const T&() const { return get(); }  // NOLINT: implicit by design
  const T& get() const {
    assert(node_ && "an empty Shared node is read");
    return *node_;
  }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }
  explicit operator bool() const { return node_ != nullptr; }
  bool has_value() const { return node_ != nullptr; }
  // The owning pointer: what keeps the node's tree alive.
  const std::shared_ptr<const T>& pointer() const { return node_; }

  // The reading members of a list node.
  auto begin() const { return get().begin(); }
  auto end() const { return get().end(); }
  std::size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const auto& operator[](std::size_t i) const { return get()[i]; }
  const auto& front() const { return get().front(); }

 private:
  std::shared_ptr<const T> node_;
};

// One arm of a statement-level match: its pattern and body, a block body lowered to its own plan.
struct PlanArm {
  struct ExprBody {
    Shared<syntax::Expr> expr;
  };
  struct BlockBody {
    Box<ExecutionPlan> plan;
  };
  struct Retry {  // `step then ... then retry`, possibly no steps
    Shared<std::vector<syntax::RetryStep>> steps;
  };
  Shared<syntax::Pattern> pattern;
  std::variant<ExprBody, BlockBody, Retry> body;
  syntax::Span span;
  // Lowered (see lower_plans): the pattern, which binds variables of the block, the
  // expression body, and each retry step as (is a wait, step).
  lowered::Ptr<lowered::Pattern> lowered_pattern;
  lowered::Ptr<lowered::Code> expr_code;
  std::vector<std::pair<bool, lowered::Code>> retry_codes;
};

// A fetch's request path prepared for sending (see request_template.h).
struct PathTemplate {
  struct Piece {
    std::string text;           // encoded text, "/" separators included, appended as is
    Shared<syntax::Expr> hole;  // then, when set, this parameter's value as one encoded segment
  };
  std::vector<Piece> pieces;  // in path order; none for the root path
};

// What an operation does, with its payload. The alternatives follow the order of the
// statement forms they come from. A fetch and a match are boxed: each is larger than the other
// alternatives together, a size every operation would otherwise carry; read them through
// fetch() and match().
struct OpKind {
  struct Fetch {
    std::string method;  // upper case, "GET" when not written
    std::string endpoint;
    syntax::Span endpoint_span;
    Shared<syntax::Path> path;
    Shared<std::vector<syntax::QueryParam>> params;
    Shared<std::vector<syntax::HeaderEntry>> headers;  // values are never shown in reports
    Shared<syntax::Expr> body;                         // empty when there is none
    Shared<std::vector<syntax::PipelineOp>> pipeline;
    // The written type of the `-> name: Type` (under a fan-out, its element type), or empty.
    Shared<syntax::TypeRef> bind_type;
    std::optional<syntax::Span> bind_span;  // the span of the bound name
    bool result_typed = false;              // `bind_type` is a `Result<T, E>`
    // The endpoint's id, its place among the program's endpoint declarations (the last one of
    // its name); absent when no endpoint of that name is declared, or before the plans are
    // resolved (see resolve_plans).
    std::optional<std::size_t> endpoint_id;
    // `for NAME in EXPR [max N]`: one request per element; empty for a single request.
    // `result_typed` then says whether each element is a Result (`-> r: Result<T, E>[]`).
    Shared<syntax::FanOut> fan_out;
    // Lowered (see lower_plans); shared, as the operation is copied for each request.
    std::shared_ptr<const FetchCode> code;
    std::shared_ptr<const FanOutPlan> fan_out_plan;  // null without a fan-out
  };
  struct Let {
    Shared<syntax::Expr> expr;
    lowered::Ptr<lowered::Code> code;
  };
  struct Log {
    Shared<syntax::Expr> expr;
    lowered::Ptr<lowered::Code> code;
  };
  struct Return {
    Shared<syntax::Expr> value;        // empty for a bare `return`
    lowered::Ptr<lowered::Code> code;  // null for a bare `return`
  };
  struct Assert {
    Shared<syntax::Expr> cond;
    lowered::Ptr<lowered::Code> code;  // its frame also serves `assertion`
    lowered::Ptr<lowered::Assertion> assertion;
  };
  struct Expr {  // an expression statement that is not a match
    Shared<syntax::Expr> expr;
    Shared<syntax::FanOut> fan_out;  // a flow call made once per element; empty otherwise
    bool result_typed = false;       // under a fan-out: written `-> r: Result<T, E>[]`
    lowered::Ptr<lowered::Code> code;
  };
  struct Match {  // an expression statement whose expression is a match
    Shared<syntax::Expr> scrutinee;
    std::vector<PlanArm> arms;
    syntax::Span span;  // the match expression's span
    lowered::Ptr<lowered::Code> scrutinee_code;
    // The scrutinee's name when it is a plain variable: what a `retry` arm fetches again.
    std::optional<std::string> scrutinee_var;
  };
  // An expression statement `F(args)` whose callee names a declared flow. Plans come out of
  // plan_block as Expr; resolve_plans turns the calls of flows into this operation.
  struct FlowCall {
    std::size_t flow = 0;            // the flow's id, its index in the program's flows
    Shared<syntax::Expr> call;       // the call expression
    Shared<syntax::FanOut> fan_out;  // one call per element; empty for a single call
    bool result_typed = false;       // under a fan-out: written `-> r: Result<T, E>[]`
    // Lowered (see lower_plans): the arguments, and the fan-out when there is one.
    std::shared_ptr<const std::vector<lowered::Code>> arg_codes;
    std::shared_ptr<const FanOutPlan> fan_out_plan;

    const std::vector<syntax::Expr>& args() const {
      return std::get<syntax::Expr::Call>(call->node).args;
    }
  };
  using Node = std::variant<Box<Fetch>, Let, Log, Return, Assert, Expr, Box<Match>, FlowCall>;
  Node node;

  // The fetch, or null for any other kind; the same for the match.
  const Fetch* fetch() const { return unbox<Fetch>(node); }
  Fetch* fetch() { return unbox<Fetch>(node); }
  const Match* match() const { return unbox<Match>(node); }
  Match* match() { return unbox<Match>(node); }

 private:
  template <typename T, typename Variant>  // Variant: Node or const Node
  static auto unbox(Variant& node) -> decltype(&std::get_if<Box<T>>(&node)->get()) {
    auto* box = std::get_if<Box<T>>(&node);
    return box != nullptr ? &box->get() : nullptr;
  }
};

// Most operations read one or two names and depend on at most two others: their lists keep
// that many inline and allocate only past it.
using OpNames = SmallVector<std::string_view, 2>;
using OpIndices = SmallVector<std::size_t, 2>;

struct PlanOp {
  // Free variables of the operation, sorted by bytes, unique. They view the names of the plan's
  // tree (ExecutionPlan::tree), or of the operation's own expression when the optimizer made it.
  OpNames reads;
  OpIndices deps;  // earlier operations it reads from or follows in effect order
  // Earlier operations that must not run after this one although no data flows from them: this
  // operation rebinds a name they read or bind (or that a match of theirs writes). Kept apart
  // from `deps` because it never makes an operation needed; ascending, unique, disjoint from
  // `deps`. The optimizer recomputes it over the live operations.
  OpIndices order_deps;
  std::optional<std::string> binds;  // the variable the operation defines
  OpKind kind;
  std::size_t index = 0;  // its position in the plan's `ops`
  syntax::Span span;      // the statement's span
  // Flow calls written next to each other in one `parallel { }` share a group number (0: none):
  // they may overlap, each after the effects before the group; later effects follow them all.
  std::size_t effect_group = 0;
  bool effect = false;  // acts outside the plan: runs in program order with other effects
  bool live = true;     // cleared by the optimizer for dead operations
};

struct ExecutionPlan {
  std::vector<PlanOp> ops;  // in source order
  // The tree the operations were lowered from, kept alive for the names their `reads` view even
  // where a pass replaced the node an operation shared (a route's marked `return`).
  std::shared_ptr<const void> tree;
  std::vector<Wave> waves;             // empty until the optimizer fills it
  std::shared_ptr<const RunPlan> run;  // the runtime view; null until lower_plan
  // The block's variables by slot, shared with its arms' plans; null until lower_plan.
  std::shared_ptr<lowered::BlockLayout> layout;
};

// Working storage of the planning and dependency analyses, lent by a pass over a whole program to
// each plan in turn: the lists and name tables of one plan reuse the storage of the plans before
// it instead of allocating their own, and it is all freed with the pass.
class PlanScratch {
 public:
  PlanScratch();
  ~PlanScratch();
  PlanScratch(const PlanScratch&) = delete;
  PlanScratch& operator=(const PlanScratch&) = delete;

  struct Storage;  // defined where it is used
  Storage& storage() { return *storage_; }

 private:
  std::unique_ptr<Storage> storage_;
};

// Lowers `stmts` (a block's statements, which live inside the tree that `tree` keeps alive) into
// a plan that shares their nodes: `parallel` bodies are flattened into the enclosing list,
// `using mock` produces nothing, and a statement-level match's block arms get plans of their
// own. Fills `reads`, `deps` and `order_deps`; `waves` stays empty.
ExecutionPlan plan_block(const std::vector<syntax::Stmt>& stmts,
                         const std::shared_ptr<const void>& tree);

// The same for statements gathered from several places of the tree (the top-level script).
ExecutionPlan plan_block(const std::vector<const syntax::Stmt*>& stmts,
                         const std::shared_ptr<const void>& tree);

// The same with the working storage of a pass over many blocks.
ExecutionPlan plan_block(const std::vector<syntax::Stmt>& stmts,
                         const std::shared_ptr<const void>& tree, PlanScratch& scratch);
ExecutionPlan plan_block(const std::vector<const syntax::Stmt*>& stmts,
                         const std::shared_ptr<const void>& tree, PlanScratch& scratch);

// Lowers the expressions of every operation of `plan` (and of its arms' plans) into the form the
// runtime evaluates, filling the operations' lowered members, and makes the plan's runtime view.
// The block's variables get their slots on the way (`layout`, shared with the arms' plans).
// Runs after the optimizer, which may replace operations.
void lower_plan(ExecutionPlan& plan);

// The runtime view of `plan`, whose operations are lowered, made again from its lowered members
// (and its arms' plans): for a caller that changed them after lower_plan, lowering what it
// replaced against `plan.layout`.
std::shared_ptr<const RunPlan> make_run_plan(const ExecutionPlan& plan);

// The names running `op` can assign in its block's environment, sorted and unique: its binding
// and, for a statement-level match, the names its patterns bind, everything its arm blocks
// assign (they share the environment) and the scrutinee variable a retry arm fetches again.
std::vector<std::string> op_writes(const PlanOp& op);

// The fan-out `op` carries (a fetch or a flow call made once per element), or null.
const syntax::FanOut* fan_out_of(const PlanOp& op);

// Recomputes `order_deps` of every live operation of `ops` from the names the live operations
// read and write, ignoring operations that are not live (they never run).
void compute_order_deps(std::vector<PlanOp>& ops);
void compute_order_deps(std::vector<PlanOp>& ops, PlanScratch& scratch);

// The route-style path text: "/" and the segments joined by "/", a parameter segment shown as
// "{..}"; "/" for no segments. Used in warnings, budget labels and the explain report.
std::string route_path_text(const std::vector<syntax::PathSegment>& segments);

}  // namespace quarn::analysis
