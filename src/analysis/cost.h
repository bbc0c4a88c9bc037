// Request cost: for every block, an upper bound of what running it can cost on the network,
// computed on the optimized plans: how many requests it can issue, how many can be in flight at
// once, and how many sequential round trips lie on its longest path. Flows and routes may
// declare a budget; a cost over a declared limit is a compile error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analysis/checked_program.h"
#include "analysis/plan.h"
#include "syntax/diagnostic.h"
#include "syntax/program.h"

namespace quarn::analysis {

// Counts saturate at the 64-bit maximum instead of wrapping, so a cost too large to count can
// never pass a budget.
struct RequestCost {
  std::uint64_t requests = 0;  // worst-case number of requests over every path
  std::uint64_t parallel = 0;  // widest set of requests in flight at once
  std::uint64_t hops = 0;      // sequential request round trips on the critical path
  // A fan-out without `max` lies on some path: `requests` and `parallel` have no bound (both
  // hold the saturated maximum).
  bool unbounded = false;

  friend bool operator==(const RequestCost&, const RequestCost&) = default;
};

// Costs the blocks of one program. A flow call costs the called flow's body with the caller's
// call stack; a flow already on the stack costs nothing. Results are shared between blocks and
// call sites wherever they cannot depend on the stack, so costing is polynomial however often
// flows call each other.
class CostAnalyzer {
 public:
  // `flows` must outlive the analyzer; a call names the last flow of its name, as
  // in a run. The flows
  // named in `call_stack` are on the stack of every block costed: calls to them cost nothing.
  explicit CostAnalyzer(const std::vector<PlannedFlow>& flows,
                        const std::vector<std::string>& call_stack = {});
  ~CostAnalyzer();
  CostAnalyzer(const CostAnalyzer&) = delete;
  CostAnalyzer& operator=(const CostAnalyzer&) = delete;

  // The cost of `plan` run with an empty call stack (the top-level script, a test, a route, or
  // a flow's body costed for its own budget).
  RequestCost block_cost(const ExecutionPlan& plan);

  // block_cost of the body of `flows[flow]`: for a flow on no call cycle, the figure the
  // analyzer already computed for calls of it, which is the same.
  RequestCost flow_cost(std::size_t flow);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The cost of `plan` with the flows of `call_stack` (names) already on the call stack.
RequestCost block_cost(const ExecutionPlan& plan, const std::vector<PlannedFlow>& flows,
                       const std::vector<std::string>& call_stack = {});

// One error per limit of `budget` that `cost` exceeds, in the order requests, parallel, hops;
// `label` names the block ("flow `f`", "route `GET /x`").
std::vector<syntax::Diagnostic> check_budget(const std::string& label, const syntax::Budget& budget,
                                             const RequestCost& cost);

// The cost pass: every flow with a budget in declaration order, then every route with a budget
// (servers in order, routes in order).
std::vector<syntax::Diagnostic> analyze_costs(const std::vector<PlannedFlow>& flows,
                                              const std::vector<PlannedServer>& servers);

}  // namespace quarn::analysis
