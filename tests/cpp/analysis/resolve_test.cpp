// The resolved plans: every operation kind as the plan pass lowers it, and flow calls and
// endpoints bound to ids (the later of two same-named declarations, as the run set-up picks) in
// every kind of block.
#include <gtest/gtest.h>

#include <string>

#include "analysis_test_support.h"

namespace quarn::analysis {
namespace {

using testing::kind_name;
using testing::planned;

// The operations of `plan` as "kind" or "kind#id", the id being a flow call's flow or a
// fetch's endpoint ("-" for none), space-separated.
std::string resolved_kinds(const ExecutionPlan& plan) {
  std::string out;
  for (const PlanOp& op : plan.ops) {
    out += (out.empty() ? "" : " ") + std::string(kind_name(op));
    if (const auto* call = std::get_if<OpKind::FlowCall>(&op.kind.node)) {
      out += "#" + std::to_string(call->flow);
    } else if (const auto* fetch = op.kind.fetch()) {
      out += "#" + (fetch->endpoint_id ? std::to_string(*fetch->endpoint_id) : std::string("-"));
    }
  }
  return out;
}

TEST(ResolvedPlans, EveryOperationKindLowers) {
  ProgramPlans plans = planned(
      "endpoint a { base: \"http://a.test\" }\n"
      "endpoint b { base: \"http://b.test\" }\n"
      "flow f(n: Int) { return n }\n"
      "flow g() { f(1) }\n"
      "fetch b /x -> x\n"
      "fetch nowhere /y -> y\n"
      "let v = 1\n"
      "log v\n"
      "assert v == 1\n"
      "v + 1\n"
      "g() -> w\n"
      "match x { Ok(z) => z, Err(e) => { f(2) } }\n"
      "return w\n");
  EXPECT_EQ(resolved_kinds(plans.main),
            "fetch#1 fetch#- let log assert expr flow call#1 match return");
  EXPECT_EQ(resolved_kinds(plans.flows[1].plan), "flow call#0");
  const auto& match = *plans.main.ops[7].kind.match();
  const auto& arm = std::get<PlanArm::BlockBody>(match.arms[1].body);
  EXPECT_EQ(resolved_kinds(*arm.plan), "flow call#0");
  const auto& call = std::get<OpKind::FlowCall>(plans.main.ops[6].kind.node);
  EXPECT_TRUE(call.args().empty());
}

TEST(ResolvedPlans, NamesMeanTheLaterDeclarationInEveryBlock) {
  ProgramPlans plans = planned(
      "endpoint api { base: \"http://first.test\" }\n"
      "endpoint api { base: \"http://second.test\" }\n"
      "flow f() { return 1 }\n"
      "flow f() { fetch api /x -> r\nreturn r }\n"
      "test \"t\" { f() }\n"
      "server s { route GET /r -> { f() } }\n"
      "let h = 1\n"
      "h(2)\n"
      "f()\n");
  EXPECT_EQ(resolved_kinds(plans.main), "let expr flow call#1");
  EXPECT_EQ(resolved_kinds(plans.flows[1].plan), "fetch#1 return");
  EXPECT_EQ(resolved_kinds(plans.tests[0].plan), "flow call#1");
  EXPECT_EQ(resolved_kinds(plans.servers[0].routes[0].plan), "flow call#1");
}

}  // namespace
}  // namespace quarn::analysis
