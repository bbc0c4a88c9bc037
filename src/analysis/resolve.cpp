// Name resolution over the plans: flow calls and endpoints bound to ids once, after planning.
#include <string>

#include "analysis/planner.h"
#include "support/flat_hash.h"

namespace quarn::analysis {
namespace {

// The flow `expr` calls when it is `F(args)` with F a declared flow.
std::optional<std::size_t> called_flow(const syntax::Expr& expr, const PlanResolver::Ids& flows) {
  const auto* call = std::get_if<syntax::Expr::Call>(&expr.node);
  if (call == nullptr) {
    return std::nullopt;
  }
  const auto* callee = std::get_if<syntax::Expr::Var>(&call->callee->node);
  if (callee == nullptr) {
    return std::nullopt;
  }
  const std::size_t* found = flows.find(callee->name);
  return found == nullptr ? std::nullopt : std::optional(*found);
}

void resolve_plan(ExecutionPlan& plan, const PlanResolver::Ids& flows,
                  const PlanResolver::Ids& endpoints) {
  for (PlanOp& op : plan.ops) {
    if (auto* fetch = op.kind.fetch()) {
      const std::size_t* found = endpoints.find(fetch->endpoint);
      fetch->endpoint_id = found == nullptr ? std::nullopt : std::optional(*found);
    } else if (const auto* expr = std::get_if<OpKind::Expr>(&op.kind.node)) {
      if (std::optional<std::size_t> flow = called_flow(expr->expr, flows)) {
        op.kind.node = OpKind::FlowCall{*flow, expr->expr, expr->fan_out, expr->result_typed};
      }
    } else if (auto* match = op.kind.match()) {
      for (PlanArm& arm : match->arms) {
        if (auto* block = std::get_if<PlanArm::BlockBody>(&arm.body)) {
          resolve_plan(*block->plan, flows, endpoints);
        }
      }
    }
  }
}

}  // namespace

PlanResolver::PlanResolver(const syntax::Program& program) {
  // The id of each name is its place among the declarations of its kind; a later declaration
  // of a name replaces an earlier one.
  for (const syntax::Item& item : program.items) {
    if (const auto* flow = std::get_if<syntax::FlowDecl>(&item.node)) {
      flows_.insert_or_assign(flow->name, flow_count_++);
    } else if (const auto* endpoint = std::get_if<syntax::EndpointDecl>(&item.node)) {
      endpoints_.insert_or_assign(endpoint->name, endpoint_count_++);
    }
  }
}

void PlanResolver::resolve(ExecutionPlan& plan) const {
  resolve_plan(plan, flows_, endpoints_);
}

void resolve_plans(const syntax::Program& program, ProgramPlans& plans) {
  const PlanResolver resolver(program);
  resolver.resolve(plans.main);
  for (PlannedFlow& flow : plans.flows) {
    resolver.resolve(flow.plan);
  }
  for (PlannedTest& test : plans.tests) {
    resolver.resolve(test.plan);
  }
  for (PlannedServer& server : plans.servers) {
    for (PlannedRoute& route : server.routes) {
      resolver.resolve(route.plan);
    }
  }
}

}  // namespace quarn::analysis
