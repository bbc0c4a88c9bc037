// The optimizer: rewrites every execution plan of a program in place. Identical GET requests
// are made once (deduplication), requests whose results nothing observable needs are dropped
// (dead-request elimination), and the live operations are grouped into waves that run
// concurrently. Each rewrite is reported as a warning; the optimizer never reports an error.
#pragma once

#include <vector>

#include "analysis/checked_program.h"
#include "analysis/plan.h"
#include "syntax/diagnostic.h"

namespace quarn::analysis {

// Optimizes `plan` and then, in operation order, the plans of its match arm blocks, appending
// warnings to `diagnostics`: the plan's duplicate-request warnings, then its dead-request
// warnings, then those of the nested plans. Operation indices never change. `plan` comes from
// plan_block (possibly optimized before): its `order_deps` are those of its operations.
void optimize_plan(ExecutionPlan& plan, std::vector<syntax::Diagnostic>& diagnostics);

// The optimize pass: `main`, then every flow, every test and every route (servers in order,
// routes in order). Returns the warnings in that order.
std::vector<syntax::Diagnostic> optimize_plans(ExecutionPlan& main, std::vector<PlannedFlow>& flows,
                                               std::vector<PlannedTest>& tests,
                                               std::vector<PlannedServer>& servers);

// The text two GET fetches must share to be one request: method, endpoint, path, sorted query
// parameters and pipeline in canonical text, then the operation's `reads` and `deps`.
std::string request_key(const OpKind::Fetch& fetch, const PlanOp& op);

}  // namespace quarn::analysis
