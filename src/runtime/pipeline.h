// Pipeline operators: the `| filter(...) | sort(...) | ...` chain that post-processes the body
// of a successful fetch before it is bound. Each operator works on the list view of the
// previous result; arguments are evaluated per element with the element as pipeline item.
#pragma once

#include <vector>

#include "runtime/evaluate.h"
#include "runtime/value.h"
#include "support/result.h"
#include "syntax/program.h"

namespace quarn::runtime {

// Applies `ops` left to right to `input`, evaluating their arguments in `context` (whose own
// pipeline item is ignored). Fails with the first failing argument or operator. Without
// operators the result is `input` unchanged.
Result<Value> apply_pipeline(Value input, const std::vector<syntax::PipelineOp>& ops,
                             const EvalContext& context);
Result<Value> apply_pipeline(Value input, const std::vector<syntax::PipelineOp>& ops,
                             const Environment& env);

}  // namespace quarn::runtime
