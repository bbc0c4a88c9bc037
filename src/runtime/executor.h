// The executor: runs a block's execution plan wave by wave. The fetches of a wave run as
// concurrent tasks on a snapshot of the environment and are joined in wave order; every other
// step then runs on its own, in wave order. Statement-level matches with their `retry` loop,
// flow calls, `log`, `assert` and `return` live here; requests are made by run_fetch.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "analysis/plan.h"
#include "runtime/run_context.h"
#include "runtime/task.h"
#include "runtime/value.h"
#include "support/result.h"

namespace quarn::runtime {

// How many flow calls may be active at once. Nested blocks live on the heap (coroutine frames)
// and evaluation does not recurse into flows, so the native stack stays flat however deep
// flows nest; the limit keeps a flow that calls itself without end from eating all memory.
inline constexpr std::size_t kMaxFlowDepth = 200;

// Runs `plan` on `env`, which it changes in place, with `mocked` as the mocked-endpoint set.
// `flow_depth` counts the flow calls enclosing the block. The plan and every argument must
// outlive the returned task; the fetch tasks it spawns own copies of what they use.
Task<BlockOutcome> run_block(const std::shared_ptr<const RunContext>& context,
                             const analysis::ExecutionPlan& plan, Environment& env,
                             const MockedEndpoints& mocked, std::size_t flow_depth = 0);

// Makes the request of `fetch` and yields the value to bind, or the failure message. Every
// argument must outlive the returned task.
Task<Result<Value>> run_fetch(const RunContext& context, const analysis::OpKind::Fetch& fetch,
                              const Environment& env, const MockedEndpoints& mocked);

// Appends `text` to `out` as one URL path segment: every byte other than ASCII letters, digits,
// "-", ".", "_" and "~" written as "%" and two upper-case hexadecimal digits.
void append_path_segment(std::string& out, std::string_view text);

// The failure message of a live fetch in a run without a transport.
inline constexpr const char* kNoLiveTransportMessage = "live HTTP is not available in this build";

}  // namespace quarn::runtime
