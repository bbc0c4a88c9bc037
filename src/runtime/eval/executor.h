// The executor: runs a block's execution plan wave by wave. The fetches of a wave run as
// concurrent tasks on a snapshot of the block's variables and are joined in wave order; every
// other step then runs on its own, in wave order. Statement-level matches with their `retry` loop,
// flow calls, `log`, `assert` and `return` live here; requests are made by run_fetch.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "analysis/run_plan.h"
#include "runtime/eval/value.h"
#include "runtime/net/task.h"
#include "runtime/run.h"
#include "support/result.h"

namespace quarn::runtime {

// How many flow calls may be active at once. Nested blocks live on the heap (coroutine frames)
// and evaluation does not recurse into flows, so the native stack stays flat however deep
// flows nest; the limit keeps a flow that calls itself without end from eating all memory.
inline constexpr std::size_t kMaxFlowDepth = 200;

// Runs `plan` on a block's `variables` (see block_variables), which it changes in place, with
// `mocked` as the mocked-endpoint set. `flow_depth` counts the flow calls enclosing the block.
// `plan`, `variables` and `mocked` are borrowed and must outlive the returned task (callers await
// it at once); the fetch tasks it spawns own copies of what they use, except the fetch
// operations themselves. A fetch task may outlive its block (a failure abandons the rest of the
// wave), so `plan` must outlive every task of the run: the context holds the plans of the
// script, the flows and the tests (and the match arms inside them), and a host running a
// route's plan keeps it until its event loop has shut down.
Task<BlockOutcome> run_block(std::shared_ptr<const RunContext> context,
                             const analysis::RunPlan& plan, BlockVariables& variables,
                             const MockedEndpoints& mocked, std::size_t flow_depth = 0);

// The variables of a run of the top-level `plan`, none bound.
BlockVariables block_variables(const analysis::RunPlan& plan);

// The variables of a run of `flow` with its parameters bound to `args` in order (extra
// arguments are dropped, missing ones leave their parameters unbound).
BlockVariables flow_arguments(const analysis::RunFlow& flow, std::vector<Value> args);

}  // namespace quarn::runtime
