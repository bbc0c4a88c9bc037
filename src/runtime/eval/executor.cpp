// The flow executor. A block runs wave by wave: the wave's fetches are spawned as tasks on one
// shared snapshot of the block's variables (they only read it, so one copy serves them all) and
// joined in wave order, so bindings and failures appear in program order however the requests
// complete; the wave's other steps then run one at a time.
#include "runtime/eval/executor.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <utility>
#include <vector>

#include "runtime/eval/evaluate.h"
#include "runtime/eval/fan_out.h"
#include "runtime/eval/fetch_step.h"
#include "runtime/net/event_loop.h"

namespace quarn::runtime {

using analysis::RunOp;
using analysis::RunPlan;

namespace {

// How often a statement-level match runs before a `retry` arm gives up, and the longest
// single `wait` of a retry chain.
constexpr int kMaxMatchAttempts = 5;
constexpr std::int64_t kMaxRetryWaitMillis = 2000;

// What a step did to its block: go on, or end it with a value (`return`) or a failure.
struct StepOutcome {
  enum class Kind { Continue, Return, Fail } kind = Kind::Continue;
  Value value;
  std::string message;

  static StepOutcome next() { return {}; }
  static StepOutcome returned(Value value) { return {Kind::Return, std::move(value), {}}; }
  static StepOutcome failed(Failure failure) {
    return {Kind::Fail, {}, std::move(failure.message)};
  }
};

// A spawned fetch. It holds (a share of) everything it reads, so it stays valid after its block
// has failed and abandoned it; the snapshot and the endpoint set are read-only and shared by the
// fetches of one wave. `fetch` lies in a plan that outlives every task of the run (see
// run_block), so it is not copied.
Task<Result<Value>> fetch_task(std::shared_ptr<const RunContext> context, const RunOp::Fetch* fetch,
                               std::shared_ptr<const BlockVariables> snapshot,
                               std::shared_ptr<const MockedEndpoints> mocked) {
  co_return co_await run_fetch(*context, *fetch, *snapshot, *mocked);
}

// Binds `value` to the block variable `slot`, which is not kNoSlot. A slot past the block's
// variables is a lowering fault: asserted, and an exception where assertions are off, never a
// write past the block or a binding silently dropped.
void set_slot(BlockVariables& variables, lowered::Slot slot, Value value) {
  assert(slot < variables.size() && "a bound slot lies within its block's variables");
  variables.at(slot) = std::make_shared<const Value>(std::move(value));
}

// Binds `value` to the block variable `slot`; kNoSlot binds nothing (a value no step reads).
void bind(BlockVariables& variables, lowered::Slot slot, Value value) {
  if (slot != lowered::kNoSlot) {
    set_slot(variables, slot, std::move(value));
  }
}

// Binds `value` as bind does and keeps it as the block's `last` value; copies it only when a
// variable takes it too.
void bind_last(BlockVariables& variables, lowered::Slot slot, Value value,
               std::optional<Value>& last) {
  if (slot != lowered::kNoSlot) {
    set_slot(variables, slot, value);
  }
  last = std::move(value);
}

// `element`, under a fan-out, is the element the arguments see by the fan-out's name.
Task<Result<Value>> run_flow_call(std::shared_ptr<const RunContext> context,
                                  const analysis::RunFlow& flow,
                                  const std::vector<lowered::Code>& args,
                                  const BlockVariables& variables, const MockedEndpoints& mocked,
                                  std::size_t flow_depth, const Value* element = nullptr) {
  std::vector<Value> values;
  values.reserve(args.size());
  for (const lowered::Code& arg : args) {
    Result<Value> value = evaluate(arg, variables, element);
    if (!value.ok()) {
      co_return value.take_failure();
    }
    values.push_back(std::move(value.value()));
  }
  if (flow_depth >= kMaxFlowDepth) {
    co_return Failure{"flow `" + flow.name + "` nested deeper than " +
                      std::to_string(kMaxFlowDepth) + " calls"};
  }
  BlockVariables flow_variables = flow_arguments(flow, std::move(values));
  BlockOutcome outcome =
      co_await run_block(context, *flow.plan, flow_variables, mocked, flow_depth + 1);
  if (!outcome.ok()) {
    co_return outcome.take_failure();
  }
  co_return outcome.value() ? std::move(*outcome.value()) : Value();
}

// One element of a flow-call fan-out. Everything borrowed outlives it: the fan-out ends its
// element tasks before the block goes on.
Task<Result<Value>> call_element(std::shared_ptr<const RunContext> context,
                                 const analysis::RunFlow& flow,
                                 const std::vector<lowered::Code>& args,
                                 const BlockVariables& variables, const MockedEndpoints& mocked,
                                 std::size_t flow_depth, Value element) {
  co_return co_await run_flow_call(context, flow, args, variables, mocked, flow_depth, &element);
}

// A flow-call statement `flow(args)`, fanned out when it carries `for NAME in ...`.
Task<Result<Value>> call_statement(std::shared_ptr<const RunContext> context,
                                   const RunOp::FlowCall& call, const BlockVariables& variables,
                                   const MockedEndpoints& mocked, std::size_t flow_depth) {
  const analysis::RunFlow& flow = context->tables->flows_by_id.at(call.flow);
  const std::vector<lowered::Code>& args = *call.args;
  if (!call.fan_out_plan) {
    co_return co_await run_flow_call(context, flow, args, variables, mocked, flow_depth);
  }
  auto element = [&](Value item) {
    return call_element(context, flow, args, variables, mocked, flow_depth, std::move(item));
  };
  co_return co_await run_call_fan_out(*context, *call.fan_out_plan, variables, call.result_typed,
                                      element);
}

// Milliseconds a `wait(value)` sleeps: a Duration's, a non-negative Int's, else none; capped.
std::int64_t wait_millis(const Value& value) {
  std::int64_t millis = 0;
  if (const auto* duration = value.as<Value::Duration>()) {
    millis =
        static_cast<std::int64_t>(std::min<std::uint64_t>(duration->millis, kMaxRetryWaitMillis));
  } else if (const auto* integer = value.as<Value::Int>()) {
    millis = integer->value;
  }
  return std::clamp<std::int64_t>(millis, 0, kMaxRetryWaitMillis);
}

Task<Result<Value>> run_match(std::shared_ptr<const RunContext> context, const RunPlan& plan,
                              const RunOp::Match& match, BlockVariables& variables,
                              const MockedEndpoints& mocked, std::size_t flow_depth) {
  for (int attempt = 1;; ++attempt) {
    Result<Value> scrutinee = evaluate(*match.scrutinee, variables);
    if (!scrutinee.ok()) {
      co_return scrutinee.take_failure();
    }
    const RunOp::Arm* chosen = nullptr;
    std::optional<BlockBindings> bindings;
    for (const RunOp::Arm& arm : match.arms) {
      bindings = match_block_pattern(*arm.pattern, scrutinee.value());
      if (bindings) {
        chosen = &arm;
        break;
      }
    }
    if (!chosen) {
      co_return Failure{"no match arm applied"};
    }
    for (auto& [slot, value] : *bindings) {
      bind(variables, slot, std::move(value));
    }

    if (chosen->kind == RunOp::Arm::Kind::Expr) {
      co_return evaluate(*chosen->expr, variables);
    }
    if (chosen->kind == RunOp::Arm::Kind::Block) {
      BlockOutcome outcome =
          co_await run_block(context, *chosen->plan, variables, mocked, flow_depth);
      if (!outcome.ok()) {
        co_return outcome.take_failure();
      }
      co_return outcome.value() ? std::move(*outcome.value()) : Value();
    }

    for (const auto& [is_wait, step] : chosen->retry_steps) {
      Result<Value> value = evaluate(step, variables);
      if (!value.ok()) {
        co_return value.take_failure();
      }
      if (is_wait) {
        co_await sleep_for(std::chrono::milliseconds(wait_millis(value.value())));
      }
    }
    if (match.scrutinee_var && match.retried_fetch) {
      const auto* fetch = std::get_if<RunOp::Fetch>(&plan.ops[*match.retried_fetch].node);
      if (fetch != nullptr) {
        Result<Value> fetched = co_await run_fetch(*context, *fetch, variables, mocked);
        if (!fetched.ok()) {
          co_return fetched.take_failure();
        }
        bind(variables, match.scrutinee_slot, std::move(fetched.value()));
      }
    }
    if (attempt >= kMaxMatchAttempts) {
      co_return evaluate(*match.scrutinee, variables);
    }
  }
}

// The flow calls of `wave` that may overlap: calls of a declared flow from a `parallel` block.
std::vector<const RunOp*> overlapping_calls(const RunPlan& plan, const analysis::Wave& wave) {
  std::vector<const RunOp*> calls;
  for (std::size_t index : wave) {
    const RunOp& op = plan.ops[index];
    if (op.effect_group != 0 && std::holds_alternative<RunOp::FlowCall>(op.node)) {
      calls.push_back(&op);
    }
  }
  return calls;
}

// Runs `calls` as tasks of their own, their log lines in program order, and yields their values
// in that order; the first failure in program order ends them, its message unchanged.
Task<Result<std::vector<Value>>> run_calls_together(std::shared_ptr<const RunContext> context,
                                                    const std::vector<const RunOp*>& calls,
                                                    const BlockVariables& variables,
                                                    const MockedEndpoints& mocked,
                                                    std::size_t flow_depth) {
  ElementWork work = [&](std::size_t index) {
    return call_statement(context, std::get<RunOp::FlowCall>(calls[index]->node), variables, mocked,
                          flow_depth);
  };
  FanOutOptions options{
      .window = calls.size(), .ordered_logs = true, .label = {}, .element_index = {}};
  co_return co_await run_fan_out(calls.size(), std::move(options), std::move(work));
}

// Runs one step that is not a fetch; `last` receives the value of expression and match steps.
Task<StepOutcome> run_step(std::shared_ptr<const RunContext> context, const RunPlan& plan,
                           const RunOp& op, BlockVariables& variables,
                           const MockedEndpoints& mocked, std::size_t flow_depth,
                           std::optional<Value>& last) {
  if (const auto* let = std::get_if<RunOp::Let>(&op.node)) {
    Result<Value> value = evaluate(*let->code, variables);
    if (!value.ok()) {
      co_return StepOutcome::failed(value.take_failure());
    }
    bind(variables, op.bind_slot, std::move(value.value()));
  } else if (const auto* log = std::get_if<RunOp::Log>(&op.node)) {
    Result<Value> value = evaluate(*log->code, variables);
    if (!value.ok()) {
      co_return StepOutcome::failed(value.take_failure());
    }
    write_stdout_line(value_to_text(value.value()));
  } else if (const auto* ret = std::get_if<RunOp::Return>(&op.node)) {
    if (!ret->code) {
      co_return StepOutcome::returned(Value());
    }
    Result<Value> value = evaluate(*ret->code, variables);
    if (!value.ok()) {
      co_return StepOutcome::failed(value.take_failure());
    }
    co_return StepOutcome::returned(std::move(value.value()));
  } else if (const auto* assertion = std::get_if<RunOp::Assert>(&op.node)) {
    Frame frame(assertion->code->frame, variables);
    const EvalContext eval_context{frame.slots()};
    Result<Value> value = evaluate(assertion->code->expr, eval_context);
    if (!value.ok()) {
      co_return StepOutcome::failed(value.take_failure());
    }
    if (!is_truthy(value.value())) {
      co_return StepOutcome::failed(
          Failure{assertion_failure_message(*assertion->assertion, eval_context)});
    }
  } else if (const auto* expr = std::get_if<RunOp::Expr>(&op.node)) {
    Result<Value> value = evaluate(*expr->code, variables);
    if (!value.ok()) {
      co_return StepOutcome::failed(value.take_failure());
    }
    bind_last(variables, op.bind_slot, std::move(value.value()), last);
  } else if (const auto* call = std::get_if<RunOp::FlowCall>(&op.node)) {
    Result<Value> value = co_await call_statement(context, *call, variables, mocked, flow_depth);
    if (!value.ok()) {
      co_return StepOutcome::failed(value.take_failure());
    }
    bind_last(variables, op.bind_slot, std::move(value.value()), last);
  } else if (const auto* match = std::get_if<RunOp::Match>(&op.node)) {
    Result<Value> value = co_await run_match(context, plan, *match, variables, mocked, flow_depth);
    if (!value.ok()) {
      co_return StepOutcome::failed(value.take_failure());
    }
    bind_last(variables, op.bind_slot, std::move(value.value()), last);
  }
  co_return StepOutcome::next();
}

}  // namespace

BlockVariables block_variables(const analysis::RunPlan& plan) {
  return BlockVariables(plan.variables ? plan.variables->size() : 0);
}

BlockVariables flow_arguments(const analysis::RunFlow& flow, std::vector<Value> args) {
  BlockVariables variables = block_variables(*flow.plan);
  std::size_t bound = std::min({args.size(), flow.params.size(), flow.param_slots.size()});
  for (std::size_t i = 0; i < bound; ++i) {
    bind(variables, flow.param_slots[i], std::move(args[i]));
  }
  return variables;
}

Task<BlockOutcome> run_block(std::shared_ptr<const RunContext> context, const RunPlan& plan,
                             BlockVariables& variables, const MockedEndpoints& mocked,
                             std::size_t flow_depth) {
  std::optional<Value> last;
  for (const analysis::Wave& wave : plan.waves) {
    // Spawn every fetch of the wave before joining any, so their requests overlap.
    std::vector<std::pair<JoinHandle<Result<Value>>, const RunOp*>> fetches;
    std::shared_ptr<const BlockVariables> snapshot;
    std::shared_ptr<const MockedEndpoints> mocked_copy;
    for (std::size_t index : wave) {
      const RunOp& op = plan.ops[index];
      const auto* fetch = std::get_if<RunOp::Fetch>(&op.node);
      if (!fetch) {
        continue;
      }
      if (!snapshot) {
        snapshot = std::make_shared<const BlockVariables>(variables);
        mocked_copy = std::make_shared<const MockedEndpoints>(mocked);
      }
      fetches.emplace_back(
          spawn(fetch->fan_out_plan ? run_fetch_fan_out(context, fetch, snapshot, mocked_copy)
                                    : fetch_task(context, fetch, snapshot, mocked_copy)),
          &op);
    }
    // Join in spawn order. Returning early drops the handles not yet joined: those tasks are
    // abandoned and discarded when the loop shuts down.
    for (auto& [handle, op] : fetches) {
      JoinResult<Result<Value>> joined = co_await handle;
      if (!joined.ok()) {
        co_return Failure{"internal task failure: " + joined.failure().message};
      }
      Result<Value>& fetched = joined.value();
      if (!fetched.ok()) {
        co_return fetched.take_failure();
      }
      bind(variables, op->bind_slot, std::move(fetched.value()));
    }
    // The flow calls of one `parallel` block that stand in this wave run side by side.
    std::vector<const RunOp*> calls = overlapping_calls(plan, wave);
    if (calls.size() > 1) {
      Result<std::vector<Value>> values =
          co_await run_calls_together(context, calls, variables, mocked, flow_depth);
      if (!values.ok()) {
        co_return values.take_failure();
      }
      for (std::size_t i = 0; i < calls.size(); ++i) {
        bind_last(variables, calls[i]->bind_slot, std::move(values.value()[i]), last);
      }
    }
    for (std::size_t index : wave) {
      const RunOp& op = plan.ops[index];
      if (std::holds_alternative<RunOp::Fetch>(op.node) ||
          (calls.size() > 1 && std::find(calls.begin(), calls.end(), &op) != calls.end())) {
        continue;
      }
      StepOutcome step = co_await run_step(context, plan, op, variables, mocked, flow_depth, last);
      if (step.kind == StepOutcome::Kind::Return) {
        co_return std::optional<Value>(std::move(step.value));
      }
      if (step.kind == StepOutcome::Kind::Fail) {
        co_return Failure{std::move(step.message)};
      }
    }
  }
  co_return std::move(last);
}

}  // namespace quarn::runtime
