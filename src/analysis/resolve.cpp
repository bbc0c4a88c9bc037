// Name resolution over the plans: flow calls and endpoints bound to ids once, after planning.
#include <string>

#include "analysis/planner.h"
#include "support/flat_hash.h"

namespace quarn::analysis {
namespace {

using Ids = FlatHashMap<std::string_view, std::size_t>;  // views the names

// The id of each name: its place among `names`; a later place replaces an earlier one.
Ids ids_by_name(const std::vector<const std::string*>& names) {
  // The keys are views, so the strings behind `names` must outlive the table and stay unchanged.
  Ids ids;
  ids.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Overwrites on a repeated name: for a, b, a the result is a = 2 and b = 1.
    ids.insert_or_assign(*names[i], i);
  }
  return ids;
}

// The flow `expr` calls when it is `F(args)` with F a declared flow.
std::optional<std::size_t> called_flow(const syntax::Expr& expr, const Ids& flows) {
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

// Resolves one plan in place and recurses into the block arms of its matches. A second run changes
// nothing: a FlowCall matches none of the branches, and endpoint ids are simply set again.
void resolve_plan(ExecutionPlan& plan, const Ids& flows, const Ids& endpoints) {
  for (PlanOp& op : plan.ops) {
    if (auto* fetch = op.kind.fetch()) {
      const std::size_t* found = endpoints.find(fetch->endpoint);
      // Assigned in both cases, so an id left from an earlier run is cleared when the name is not
      // declared.
      fetch->endpoint_id = found == nullptr ? std::nullopt : std::optional(*found);
    } else if (const auto* expr = std::get_if<OpKind::Expr>(&op.kind.node)) {
      if (std::optional<std::size_t> flow = called_flow(expr->expr, flows)) {
        // The new payload is built in full before the assignment destroys the alternative `expr`
        // points into, so `expr` must not be read after this line. Lowered code is not carried
        // over, so this has to run before `lower_plan`.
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

void resolve_plans(const syntax::Program& program, ProgramPlans& plans) {
  std::vector<const std::string*> flow_names;
  flow_names.reserve(plans.flows.size());
  for (const PlannedFlow& flow : plans.flows) {
    // Points into `plans.flows`, which must not grow or shrink while the tables are in use. The
    // resulting flow id is the index in that list.
    flow_names.push_back(&flow.name);
  }
  std::vector<const std::string*> endpoint_names;
  for (const syntax::Item& item : program.items) {
    if (const auto* endpoint = std::get_if<syntax::EndpointDecl>(&item.node)) {
      endpoint_names.push_back(&endpoint->name);
    }
  }
  // Both tables are complete before the first plan is resolved, so a block can call a flow
  // declared further down, or itself.
  const Ids flows = ids_by_name(flow_names);
  const Ids endpoints = ids_by_name(endpoint_names);
  resolve_plan(plans.main, flows, endpoints);
  for (PlannedFlow& flow : plans.flows) {
    resolve_plan(flow.plan, flows, endpoints);
  }
  for (PlannedTest& test : plans.tests) {
    resolve_plan(test.plan, flows, endpoints);
  }
  for (PlannedServer& server : plans.servers) {
    for (PlannedRoute& route : server.routes) {
      resolve_plan(route.plan, flows, endpoints);
    }
  }
}

}  // namespace quarn::analysis
