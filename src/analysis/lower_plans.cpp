// Lowering of plans: each operation's expressions lowered into the units the runtime runs.
#include "analysis/checked_program.h"
#include "analysis/lower.h"
#include "analysis/plan.h"
#include "support/overloaded.h"
#include "syntax/printer.h"

namespace quarn::analysis {
namespace {

template <typename T>
lowered::Ptr<T> shared(T value) {
  return std::make_shared<const T>(std::move(value));
}

std::shared_ptr<const FanOutPlan> lower_fan_out(const Shared<syntax::FanOut>& fan_out) {
  if (!fan_out) {
    return nullptr;
  }
  return std::make_shared<const FanOutPlan>(
      FanOutPlan{fan_out->name, lower_expr(fan_out->list), fan_out->max,
                 "`" + syntax::print_fan_out(*fan_out) + "`"});
}

FetchCode lower_fetch(const OpKind::Fetch& fetch) {
  FetchCode code;
  if (fetch.path_template) {
    for (const PathTemplate::Piece& piece : fetch.path_template->pieces) {
      if (piece.hole) {
        code.path_holes.push_back(lower_expr(*piece.hole));
      }
    }
  }
  if (fetch.params) {
    for (const syntax::QueryParam& param : fetch.params) {
      code.params.emplace_back(param.name, lower_expr(param.value));
    }
  }
  if (fetch.headers) {
    for (const syntax::HeaderEntry& header : fetch.headers) {
      code.headers.emplace_back(header.name, lower_expr(header.value));
    }
  }
  if (fetch.body) {
    code.body = lower_expr(*fetch.body);
  }
  if (fetch.pipeline) {
    code.pipeline = lower_pipeline(fetch.pipeline);
  }
  return code;
}

void lower_match(OpKind::Match& match) {
  match.scrutinee_code = shared(lower_expr(*match.scrutinee));
  if (const auto* var = std::get_if<syntax::Expr::Var>(&match.scrutinee->node)) {
    match.scrutinee_var = var->name;
  }
  for (PlanArm& arm : match.arms) {
    arm.lowered_pattern = shared(lower_pattern(*arm.pattern));
    if (const auto* body = std::get_if<PlanArm::ExprBody>(&arm.body)) {
      arm.expr_code = shared(lower_expr(*body->expr));
    } else if (auto* body = std::get_if<PlanArm::BlockBody>(&arm.body)) {
      lower_plan(*body->plan);
    } else {
      arm.retry_codes.clear();
      for (const syntax::RetryStep& step : std::get<PlanArm::Retry>(arm.body).steps) {
        arm.retry_codes.emplace_back(step.is_wait, lower_expr(step.expr));
      }
    }
  }
}

}  // namespace

void lower_plan(ExecutionPlan& plan) {
  for (PlanOp& op : plan.ops) {
    std::visit(Overloaded{
                   [](OpKind::Fetch& fetch) {
                     fetch.code = std::make_shared<const FetchCode>(lower_fetch(fetch));
                     fetch.fan_out_plan = lower_fan_out(fetch.fan_out);
                   },
                   [](OpKind::Let& let) { let.code = shared(lower_expr(*let.expr)); },
                   [](OpKind::Log& log) { log.code = shared(lower_expr(*log.expr)); },
                   [](OpKind::Return& ret) {
                     if (ret.value) {
                       ret.code = shared(lower_expr(*ret.value));
                     }
                   },
                   [](OpKind::Assert& assertion) {
                     Lowerer lowerer;
                     lowered::Expr cond = lowerer.expr(*assertion.cond);
                     assertion.assertion = shared(lowerer.assertion(*assertion.cond));
                     assertion.code = shared(lowered::Code{std::move(cond), lowerer.frame()});
                   },
                   [](OpKind::Expr& expr) { expr.code = shared(lower_expr(*expr.expr)); },
                   [](OpKind::Match& match) { lower_match(match); },
                   [](OpKind::FlowCall& call) {
                     std::vector<lowered::Code> args;
                     args.reserve(call.args().size());
                     for (const syntax::Expr& arg : call.args()) {
                       args.push_back(lower_expr(arg));
                     }
                     call.arg_codes =
                         std::make_shared<const std::vector<lowered::Code>>(std::move(args));
                     call.fan_out_plan = lower_fan_out(call.fan_out);
                   },
               },
               op.kind.node);
  }
}

}  // namespace quarn::analysis

namespace quarn::analysis {

void lower_plans(ProgramPlans& plans) {
  lower_plan(plans.main);
  for (PlannedFlow& flow : plans.flows) {
    lower_plan(flow.plan);
  }
  for (PlannedTest& test : plans.tests) {
    lower_plan(test.plan);
  }
  for (PlannedServer& server : plans.servers) {
    for (PlannedRoute& route : server.routes) {
      lower_plan(route.plan);
    }
  }
}

}  // namespace quarn::analysis
