// Lowering of plans: each operation's expressions lowered into the units the runtime runs.
#include <algorithm>

#include "analysis/checked_program.h"
#include "analysis/element_fields.h"
#include "analysis/lower.h"
#include "analysis/lower_declarations.h"
#include "analysis/plan.h"
#include "analysis/request_template.h"
#include "analysis/types.h"
#include "support/overloaded.h"
#include "syntax/printer.h"

namespace quarn::analysis {
namespace {

// Lowers execution plans in two passes. The first, lower_ops, walks the operations and stores
// lowered code on each, giving variables their slots in one BlockLayout shared with the blocks of
// match arms. The second, make_run_plan, builds the runtime view by sharing pointers to that code,
// so it has to run after the first. Both passes recurse into match arms, and the nested run plans
// share one list of variable names, which is filled last. lower_plans applies this to the main
// plan and to each flow, test and route, each with a layout of its own.
template <typename T>
lowered::Ptr<T> shared(T value) {
  return std::make_shared<const T>(std::move(value));
}

std::shared_ptr<const FanOutPlan> lower_fan_out(const Shared<syntax::FanOut>& fan_out,
                                                lowered::BlockLayout& block) {
  // No fan-out gives a null plan. Otherwise the list is lowered directly against the block and not
  // through lower_element_part, so a variable in it that has the element's name is not marked as
  // the element.
  if (!fan_out) {
    return nullptr;
  }
  return std::make_shared<const FanOutPlan>(
      FanOutPlan{fan_out->name, lower_expr(fan_out->list, &block), fan_out->max,
                 "`" + syntax::print_fan_out(*fan_out) + "`"});
}

// `expr` lowered as a unit of `block` that, under a fan-out, sees the fan-out's element by its
// name before any block variable of that name.
lowered::Code lower_element_part(const syntax::Expr& expr, const Shared<syntax::FanOut>& fan_out,
                                 lowered::BlockLayout& block) {
  lowered::Code code = lower_expr(expr, &block);
  if (fan_out) {
    // With the element named `id`, the expression `id + base` gets element = true on the capture
    // `id` and false on `base`. Without a fan-out the flags are left as lower_expr set them.
    for (lowered::Frame::Capture& capture : code.frame.captures) {
      capture.element = capture.name == fan_out->name;
    }
  }
  return code;
}

FetchCode lower_fetch(const OpKind::Fetch& fetch, lowered::BlockLayout& block) {
  FetchCode code;
  auto part = [&](const syntax::Expr& expr) {
    return lower_element_part(expr, fetch.fan_out, block);
  };
  // The path is prepared here, not when the plans are built: only a program that runs needs it.
  if (fetch.path) {
    for (const PathTemplate::Piece& piece :
         path_template(*fetch.path, fetch.path.pointer()).pieces) {
      // The flag ties a piece to its expression: the first piece flagged true belongs to
      // path_holes[0], the second to path_holes[1]. Both lists must therefore be filled in the
      // same pass and order.
      code.path.push_back(FetchCode::PathPiece{piece.text, piece.hole.has_value()});
      if (piece.hole) {
        code.path_holes.push_back(part(*piece.hole));
      }
    }
  }
  if (fetch.params) {
    for (const syntax::QueryParam& param : fetch.params) {
      code.params.emplace_back(param.name, part(param.value));
    }
  }
  if (fetch.headers) {
    for (const syntax::HeaderEntry& header : fetch.headers) {
      code.headers.emplace_back(header.name, part(header.value));
    }
  }
  if (fetch.body) {
    code.body = part(*fetch.body);
  }
  if (fetch.pipeline) {
    // The pipeline does not go through `part`, so no capture is marked here as the fan-out's
    // element.
    code.pipeline = lower_pipeline(fetch.pipeline, &block);
  }
  // Both field lists are derived from the lowered stages, so they must come after the pipeline is
  // lowered. A fetch without a pipeline passes the stages of a default-constructed one.
  code.element_fields = element_fields_read(code.pipeline.stages);
  code.filter_fields = leading_filter_fields(code.pipeline.stages);
  return code;
}

// Declared ahead because lower_match and lower_ops call each other: an arm's block is a plan that
// may hold further matches.
void lower_ops(ExecutionPlan& plan, const std::shared_ptr<lowered::BlockLayout>& block);

void lower_match(OpKind::Match& match, const std::shared_ptr<lowered::BlockLayout>& block) {
  match.scrutinee_code = shared(lower_expr(*match.scrutinee, block.get()));
  // The name is recorded just for a scrutinee that is a plain variable. run_match later uses it to
  // find the variable's slot and the fetch that a retry repeats.
  if (const auto* var = std::get_if<syntax::Expr::Var>(&match.scrutinee->node)) {
    match.scrutinee_var = var->name;
  }
  for (PlanArm& arm : match.arms) {
    arm.lowered_pattern = shared(lower_pattern(*arm.pattern, block.get()));
    if (const auto* body = std::get_if<PlanArm::ExprBody>(&arm.body)) {
      arm.expr_code = shared(lower_expr(*body->expr, block.get()));
    } else if (auto* body = std::get_if<PlanArm::BlockBody>(&arm.body)) {
      lower_ops(*body->plan, block);  // an arm's block shares the variables of its own
    } else {
      // Steps are appended below, so without the clear a second lowering of the same plan would
      // turn two steps into four.
      arm.retry_codes.clear();
      for (const syntax::RetryStep& step : std::get<PlanArm::Retry>(arm.body).steps) {
        arm.retry_codes.emplace_back(step.is_wait, lower_expr(step.expr, block.get()));
      }
    }
  }
}

// T of the one-argument `Response<T>` `type`, else nullptr.
const syntax::TypeRef* response_body_type(const syntax::TypeRef& type) {
  // The result points into `type`, so it is valid only while the written type lives.
  const auto* generic = std::get_if<syntax::TypeRef::Generic>(&type.node);
  return generic != nullptr && generic->name == "Response" && generic->args.size() == 1
             ? &generic->args[0]
             : nullptr;
}

// The success part of the written type: T of a two-argument `Result<T, E>`, else the type.
const syntax::TypeRef& success_type(const syntax::TypeRef& declared) {
  // Returns a reference into `declared` in both cases, so the caller must keep the declared type
  // alive.
  const syntax::TypeRef::Generic* result = result_generic(declared);
  return result != nullptr && result->args.size() == 2 ? result->args[0] : declared;
}

RunOp::Fetch run_fetch(const OpKind::Fetch& fetch) {
  // Starts as the fetch without a written type: both contracts null and binds_response false. The
  // code and the fan-out plan are shared with the operation, so lower_ops must have set them
  // already.
  RunOp::Fetch run{.method = fetch.method,
                   .endpoint = fetch.endpoint,
                   .endpoint_id = fetch.endpoint_id,
                   .result_typed = fetch.result_typed,
                   .binds_response = false,
                   .contract = nullptr,
                   .element_contract = nullptr,
                   .code = fetch.code,
                   .fan_out_plan = fetch.fan_out_plan};
  if (!fetch.bind_type) {
    return run;
  }
  // The body of a success is checked against the success part of the written type, or T when
  // that is `Response<T>`; a list type also element by element.
  const syntax::TypeRef& success = success_type(*fetch.bind_type);
  // For `Result<Response<User[]>, E>` the success part is `Response<User[]>`, the body is
  // `User[]`, binds_response is true, the contract is the list and the element contract is `User`.
  const syntax::TypeRef* body = response_body_type(success);
  run.binds_response = body != nullptr;
  const syntax::TypeRef* contract = body != nullptr ? body : &success;
  run.contract = std::make_shared<const lowered::TypeShape>(lower_type(*contract));
  const syntax::TypeRef* type = contract;
  // Optional layers are stripped just to find a list; the contract itself keeps them. `User[]?`
  // gives an optional list as contract and `User` as element contract, while `User?[]` gives the
  // element contract `User?`.
  while (const auto* optional = std::get_if<syntax::TypeRef::Optional>(&type->node)) {
    type = &optional->inner.get();
  }
  if (const auto* list = std::get_if<syntax::TypeRef::List>(&type->node)) {
    run.element_contract =
        std::make_shared<const lowered::TypeShape>(lower_type(list->inner.get()));
  }
  return run;
}

// Declared ahead because run_match needs it for block arms while it reaches run_match through
// run_node.
std::shared_ptr<const RunPlan> make_run_plan(
    const ExecutionPlan& plan, const std::shared_ptr<const std::vector<std::string>>& variables);

RunOp::Match run_match(const ExecutionPlan& plan, const PlanOp& op, const OpKind::Match& match,
                       const std::shared_ptr<const std::vector<std::string>>& variables) {
  RunOp::Match run{.scrutinee = match.scrutinee_code,
                   .arms = {},
                   .scrutinee_var = match.scrutinee_var,
                   .scrutinee_slot = lowered::kNoSlot,
                   .retried_fetch = std::nullopt};
  // slot_of adds a name it has not seen, so this step can still extend the layout. Without a plain
  // variable or a layout the slot stays kNoSlot.
  if (match.scrutinee_var && plan.layout) {
    run.scrutinee_slot = plan.layout->slot_of(*match.scrutinee_var);
  }
  for (const PlanArm& arm : match.arms) {
    // Assumes an expression arm; the branches below change the kind for the other two.
    // arm.expr_code is set by lower_match for expression arms.
    RunOp::Arm run_arm{.kind = RunOp::Arm::Kind::Expr,
                       .pattern = arm.lowered_pattern,
                       .expr = arm.expr_code,
                       .plan = nullptr,
                       .retry_steps = {}};
    if (const auto* body = std::get_if<PlanArm::BlockBody>(&arm.body)) {
      run_arm.kind = RunOp::Arm::Kind::Block;
      // The nested plan gets the same list of names, since its slots come from the same layout.
      run_arm.plan = make_run_plan(*body->plan, variables);
    } else if (std::holds_alternative<PlanArm::Retry>(arm.body)) {
      run_arm.kind = RunOp::Arm::Kind::Retry;
      run_arm.retry_steps = arm.retry_codes;
    }
    run.arms.push_back(std::move(run_arm));
  }
  if (match.scrutinee_var) {
    // The response the variable holds comes from the nearest live fetch before the match that
    // binds it.
    for (std::size_t i = std::min(op.index, plan.ops.size()); i-- > 0;) {
      const PlanOp& earlier = plan.ops[i];
      // The scrutinee name is known to be set here, so a fetch that binds nothing cannot compare
      // equal.
      if (earlier.kind.fetch() != nullptr && earlier.live && earlier.binds == match.scrutinee_var) {
        // An index into this plan's operations. It holds for the run plan too, because
        // make_run_plan emits one RunOp per PlanOp in the same order.
        run.retried_fetch = i;
        break;
      }
    }
  }
  return run;
}

RunOp::Node run_node(const ExecutionPlan& plan, const PlanOp& op,
                     const std::shared_ptr<const std::vector<std::string>>& variables) {
  // Nothing is lowered here: the cases hand over pointers that lower_ops has stored. There is no
  // catch-all case, so a new kind of operation fails to compile until it is handled.
  return std::visit(
      Overloaded{
          [](const Box<OpKind::Fetch>& fetch) -> RunOp::Node { return run_fetch(*fetch); },
          [](const OpKind::Let& let) -> RunOp::Node { return RunOp::Let{let.code}; },
          [](const OpKind::Log& log) -> RunOp::Node { return RunOp::Log{log.code}; },
          [](const OpKind::Return& ret) -> RunOp::Node { return RunOp::Return{ret.code}; },
          [](const OpKind::Assert& assertion) -> RunOp::Node {
            return RunOp::Assert{assertion.code, assertion.assertion};
          },
          [](const OpKind::Expr& expr) -> RunOp::Node { return RunOp::Expr{expr.code}; },
          [&](const Box<OpKind::Match>& match) -> RunOp::Node {
            return run_match(plan, op, *match, variables);
          },
          [](const OpKind::FlowCall& call) -> RunOp::Node {
            return RunOp::FlowCall{call.flow, call.arg_codes, call.fan_out_plan, call.result_typed};
          },
      },
      op.kind.node);
}

std::shared_ptr<const RunPlan> make_run_plan(
    const ExecutionPlan& plan, const std::shared_ptr<const std::vector<std::string>>& variables) {
  RunPlan run;
  run.ops.reserve(plan.ops.size());
  for (const PlanOp& op : plan.ops) {
    // Exactly one entry per operation, dead ones included with live = false, so positions match
    // those of the execution plan. An operation that binds nothing gets kNoSlot.
    run.ops.push_back(RunOp{
        .node = run_node(plan, op, variables),
        .binds = op.binds,
        .bind_slot = op.binds && plan.layout ? plan.layout->slot_of(*op.binds) : lowered::kNoSlot,
        .effect_group = op.effect_group,
        .live = op.live});
  }
  run.waves = plan.waves;
  // The list may still be empty at this point; the plan keeps a pointer and sees the names once
  // the outermost call fills them in.
  run.variables = variables;
  return std::make_shared<const RunPlan>(std::move(run));
}

}  // namespace

std::shared_ptr<const RunPlan> make_run_plan(const ExecutionPlan& plan) {
  // The names are taken once every operation has its slot: a binding may be the first of its
  // name.
  auto variables = std::make_shared<std::vector<std::string>>();
  // Nested run plans hold read-only pointers to this same vector, so the single assignment below
  // reaches them all.
  std::shared_ptr<const RunPlan> run = make_run_plan(plan, variables);
  // The names are copied, so a variable added to the layout later would not appear in the run
  // plan. Without a layout the list stays empty.
  if (plan.layout) {
    *variables = plan.layout->names();
  }
  return run;
}

namespace {

// Lowers the operations of `plan` and of its arms' plans as units of `block`; the runtime view
// is made once, for the whole plan, by lower_plan.
void lower_ops(ExecutionPlan& plan, const std::shared_ptr<lowered::BlockLayout>& block) {
  // The plan keeps the layout because make_run_plan asks it for the slots of bindings. Arm plans
  // receive the same object, so one name has one slot in the outer block and in its arms.
  plan.layout = block;
  lowered::BlockLayout* layout = block.get();
  for (PlanOp& op : plan.ops) {
    std::visit(Overloaded{
                   [&](Box<OpKind::Fetch>& boxed) {
                     OpKind::Fetch& fetch = *boxed;
                     fetch.code = std::make_shared<const FetchCode>(lower_fetch(fetch, *layout));
                     fetch.fan_out_plan = lower_fan_out(fetch.fan_out, *layout);
                   },
                   [&](OpKind::Let& let) { let.code = shared(lower_expr(*let.expr, layout)); },
                   [&](OpKind::Log& log) { log.code = shared(lower_expr(*log.expr, layout)); },
                   [&](OpKind::Return& ret) {
                     // A bare `return` leaves the code null, and the run plan carries that null
                     // on.
                     if (ret.value) {
                       ret.code = shared(lower_expr(*ret.value, layout));
                     }
                   },
                   [&](OpKind::Assert& assertion) {
                     // One Lowerer handles both the condition and the failure operands, so they
                     // share a frame. The frame is read after both, so that it also covers any
                     // captures and slots the second step adds.
                     Lowerer lowerer(layout);
                     lowered::Expr cond = lowerer.expr(*assertion.cond);
                     assertion.assertion = shared(lowerer.assertion(*assertion.cond));
                     assertion.code = shared(lowered::Code{std::move(cond), lowerer.frame()});
                   },
                   [&](OpKind::Expr& expr) { expr.code = shared(lower_expr(*expr.expr, layout)); },
                   [&](Box<OpKind::Match>& match) { lower_match(*match, block); },
                   [&](OpKind::FlowCall& call) {
                     // Each argument becomes a unit with its own frame, kept in call order. Under
                     // a fan-out, captures with the element's name are marked, as for the parts of
                     // a fetch.
                     std::vector<lowered::Code> args;
                     args.reserve(call.args().size());
                     for (const syntax::Expr& arg : call.args()) {
                       args.push_back(lower_element_part(arg, call.fan_out, *layout));
                     }
                     call.arg_codes =
                         std::make_shared<const std::vector<lowered::Code>>(std::move(args));
                     // The fan-out's list is lowered apart from the arguments and sees the block's
                     // variables.
                     call.fan_out_plan = lower_fan_out(call.fan_out, *layout);
                   },
               },
               op.kind.node);
  }
}

}  // namespace

lowered::Slot find_variable(const RunPlan& plan, std::string_view name) {
  // A plan without a list of names answers like an unknown name, so callers have one value to test
  // for.
  if (!plan.variables) {
    return lowered::kNoSlot;
  }
  const std::vector<std::string>& names = *plan.variables;
  // Names are stored by slot, so the position found is the slot itself: in {"a", "user"}, "user"
  // gives 1.
  auto found = std::find(names.begin(), names.end(), name);
  return found == names.end() ? lowered::kNoSlot
                              : static_cast<lowered::Slot>(found - names.begin());
}

void lower_plan(ExecutionPlan& plan) {
  // A fresh layout starts its slots at 0, so a slot number means something only within this plan
  // and its arms.
  lower_ops(plan, std::make_shared<lowered::BlockLayout>());
  // Must follow lower_ops, whose code pointers and layout the run plan takes over.
  plan.run = make_run_plan(plan);
}

}  // namespace quarn::analysis

namespace quarn::analysis {

void lower_plans(ProgramPlans& plans) {
  // Main, flows, tests and routes are lowered independently: slot 0 of one and slot 0 of another
  // are unrelated variables, and the order of these loops does not affect the result.
  lower_plan(plans.main);
  for (PlannedFlow& flow : plans.flows) {
    lower_plan(flow.plan);
  }
  for (PlannedTest& test : plans.tests) {
    lower_plan(test.plan);
  }
  for (PlannedServer& server : plans.servers) {
    // The server has no plan of its own lowered here; its routes do, and two routes of one server
    // do not share variables through a layout.
    for (PlannedRoute& route : server.routes) {
      lower_plan(route.plan);
    }
  }
}

}  // namespace quarn::analysis
