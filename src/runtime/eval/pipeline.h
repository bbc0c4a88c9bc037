// Pipeline operators: the `| filter(...) | sort(...) | ...` chain that post-processes the body
// of a successful fetch before it is bound. Each operator works on the list view of the
// previous result; arguments are evaluated per element with the element as pipeline item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/eval/evaluate.h"
#include "runtime/eval/value.h"
#include "support/result.h"

namespace quarn::runtime {

// Applies `ops` left to right to `input`, evaluating their arguments in `context` (whose own
// pipeline item is ignored). Fails with the first failing argument or operator. Without
// operators the result is `input` unchanged.
Result<Value> apply_pipeline(Value input, const std::vector<lowered::Stage>& ops,
                             const EvalContext& context);
// The same for a pipeline lowered as a unit of its own, its frame filled from `env`, or as a
// unit of a block, its frame filled from the block's `variables`.
Result<Value> apply_pipeline(Value input, const lowered::Pipeline& pipeline,
                             const Environment& env);
Result<Value> apply_pipeline(Value input, const lowered::Pipeline& pipeline,
                             const BlockVariables& variables);

// Runs a pipeline over an input that arrives one element at a time (the elements of a body's
// top-level array as they are read): the leading `filter` and `map` stages, and `limit`s among
// them, run on each element as it arrives, so elements they drop are never kept; the remaining
// stages run on the survivors at the end. The result, failures and `log` lines are exactly those
// of apply_pipeline on the whole list: a failing stage still lets every earlier stage see every
// element (an earlier stage failing later wins, as it would have run first), and log lines are
// held per stage and released in stage order.
class PipelineStream {
 public:
  // A stream for `ops` (borrowed for its lifetime) in `context` (whose parts must outlive it). A
  // limit whose count fails ends the fused stages, so the failure comes when apply_pipeline
  // would report it.
  PipelineStream(const std::vector<lowered::Stage>& ops, const EvalContext& context);
  PipelineStream(const PipelineStream&) = delete;
  PipelineStream& operator=(const PipelineStream&) = delete;

  // Whether any leading stage runs per element; when not, the caller gains nothing by pushing.
  bool is_fused() const { return !stages_.empty(); }
  // Runs the fused stages on `element`, the next element of the input.
  void push(Value element);
  // For a reader that can build part of an element first, when the first stage is a filter:
  // whether that filter keeps the element `probe` stands for (a failure is recorded as push
  // would). An element it keeps then goes to push_admitted, which does not run the filter again.
  bool admits(const Value& probe);
  void push_admitted(Value element);
  // The pipeline's result over every element pushed. Releases the held log lines.
  Result<Value> finish();

 private:
  struct Stage {
    const lowered::Stage* op;
    std::int64_t limit = 0;        // of a limit stage: its count
    std::int64_t passed = 0;       // of a limit stage: how many elements went through
    std::vector<std::string> log;  // the lines this stage wrote, in element order
    EvalHost host;                 // collects into `log`
  };
  void fail(std::size_t stage, Failure failure);
  void push_from(std::size_t first, Value element);
  bool leads_with_filter() const;

  const std::vector<lowered::Stage>& ops_;
  const EvalContext context_;
  std::vector<Stage> stages_;  // reserved once: each host points into its own stage
  std::vector<Value> survivors_;
  std::optional<Failure> failure_;
  std::size_t failed_stage_ = 0;  // valid with failure_: elements now run only stages before it
};

}  // namespace quarn::runtime
