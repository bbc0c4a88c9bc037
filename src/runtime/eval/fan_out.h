// Fan-out: a fetch or a flow call made once per element of a list (`for id in ids max 100`).
// Every element's work runs as a task of its own on the run's event loop; the results join in
// input order however the tasks complete. Tasks are created lazily: at most `window` of them
// exist at any moment, so a list of a hundred thousand elements never holds a hundred thousand
// coroutine frames, sockets or easy handles; the endpoint's concurrency limit decides how many
// of those tasks actually have a request on the wire.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analysis/run_plan.h"
#include "runtime/eval/value.h"
#include "runtime/net/task.h"
#include "runtime/run.h"
#include "support/result.h"

namespace quarn::runtime {

// Element tasks alive beyond the endpoint's concurrency limit: requests wait their turn already
// built, so a freed slot is taken without a round trip through the driver.
inline constexpr std::size_t kFanOutSlack = 16;

// The work of element `index`: a lazily started task yielding its value or a failure.
using ElementWork = std::function<Task<Result<Value>>(std::size_t index)>;

struct FanOutOptions {
  std::size_t window = 64;  // element tasks alive at once; at least 1
  // Each element's `log` lines are held back until every earlier element has finished, so the
  // output reads as if the elements ran one after another (flow calls).
  bool ordered_logs = false;
  // How a failure names the fan-out: "`for id in ids`"; empty: a failure's message is passed
  // on as it is.
  std::string label;
  // The element index each unit of work stands for, when not the same (some elements share the
  // work of an earlier one); failures name this index.
  std::vector<std::size_t> element_index;
};

// Runs `work` for the elements 0 .. count-1 and yields their values in input order. A failure
// of an element ends the fan-out once every earlier element has finished; the message names
// the lowest failing index. Elements not yet started then never start.
Task<Result<std::vector<Value>>> run_fan_out(std::size_t count, FanOutOptions options,
                                             ElementWork work);

// The list a fan-out runs over, checked before any request is sent: a list, and no longer
// than the fan-out's `max` when it has one (the message gives both numbers).
Result<std::vector<Value>> fan_out_elements(const analysis::FanOutPlan& fan_out, Value list);

// The element window for a fan-out of requests to `endpoint` (its concurrency limit plus the
// slack), or, for a fan-out of flow calls (`endpoint` null), the largest over every endpoint of
// the run.
std::size_t fan_out_window(const RunContext& context, const std::string* endpoint);

// A fetch made once per element, on a snapshot of its block's variables: the fetch's request
// parts see the fan-out's name bound to the element. With `result_typed` each element is Ok or
// Err and none ends the run. `fetch` lies in a plan that outlives every task of the run (see
// run_block).
Task<Result<Value>> run_fetch_fan_out(std::shared_ptr<const RunContext> context,
                                      const analysis::RunOp::Fetch* fetch,
                                      std::shared_ptr<const BlockVariables> snapshot,
                                      std::shared_ptr<const MockedEndpoints> mocked);

// A flow call made once per element: `call(element)` makes the call of one element (the
// executor evaluates the arguments with the fan-out's name bound). Log lines come out in
// element order. `result_typed`: a failed call becomes that element's Err.
Task<Result<Value>> run_call_fan_out(const RunContext& context, const analysis::FanOutPlan& fan_out,
                                     const BlockVariables& variables, bool result_typed,
                                     std::function<Task<Result<Value>>(Value element)> call);

}  // namespace quarn::runtime
