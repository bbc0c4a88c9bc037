// The plan pass: lowers every block of a program (the top-level script, flows, tests and server
// routes) to its execution plan, with dependencies computed and waves still empty. It reports
// nothing; the optimizer and the cost analysis run on its output.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "analysis/checked_program.h"
#include "analysis/plan.h"
#include "support/flat_hash.h"
#include "support/node_arena.h"
#include "syntax/program.h"

namespace quarn::analysis {

// Binds the names plans use to ids for one program (see resolve_plans). It views the
// program's names, so the program must outlive it.
class PlanResolver {
 public:
  using Ids = FlatHashMap<std::string_view, std::size_t>;

  explicit PlanResolver(const syntax::Program& program);
  void resolve(ExecutionPlan& plan) const;

 private:
  Ids flows_;
  Ids endpoints_;
  std::size_t flow_count_ = 0;
  std::size_t endpoint_count_ = 0;
};

// Builds the plans of a program part by part, in whatever order the caller takes the parts:
// the next pass over a part can then run while the part's nodes are still in cache. Each plan
// comes out resolved (see resolve_plans). The plans share the program's nodes and keep it
// alive.
class ProgramPlanner {
 public:
  explicit ProgramPlanner(std::shared_ptr<const syntax::Program> program);

  // Plans the top-level script: `script` holds its statements in source order.
  ExecutionPlan& plan_script(const std::vector<const syntax::Stmt*>& script);
  // Appends the plans of one item to those of the flows, the tests or the servers. Endpoint,
  // type, contract and mock declarations plan nothing, nor do statements: they belong to the
  // script.
  void plan_item(const syntax::Item& item);

  ProgramPlans& plans() { return plans_; }

 private:
  std::shared_ptr<const syntax::Program> program_;
  std::shared_ptr<const void> tree_;  // the same program, as the plans hold it
  PlanResolver resolver_;
  NodeArena::Kept arena_;  // where the plans' boxed parts go, in the order they are built
  PlanScratch scratch_;
  ProgramPlans plans_;
};

// Builds the plans of `program`, which share its nodes and keep it alive: every item in source
// order, then the script.
ProgramPlans build_plans(const std::shared_ptr<const syntax::Program>& program);

// The same for a program the caller keeps: the plans share one copy of it.
ProgramPlans build_plans(const syntax::Program& program);

// Binds the names the operations of `plans` use to ids, so that nothing after analysis looks
// them up by string: every expression statement that calls a declared flow becomes a FlowCall
// of the flow's id, and every fetch of a declared endpoint gets the endpoint's id. Ids are
// places in source order among the flows and among the endpoint declarations of `program`; of
// two declarations with one name the later is the one meant, as at run time. build_plans
// calls it; it is idempotent.
void resolve_plans(const syntax::Program& program, ProgramPlans& plans);

}  // namespace quarn::analysis
