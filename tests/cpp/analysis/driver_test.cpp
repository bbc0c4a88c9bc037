// The driver plans and optimizes each part of a program as soon as the checker is done with it.
// Its findings and plans must be exactly those of running each pass over the whole program
// before the next: same diagnostics in the same order, same plans, same waves.
#include "analysis/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "analysis/analysis_test_support.h"
#include "analysis/checker.h"
#include "analysis/cost.h"
#include "syntax/render.h"

namespace quarn::analysis {
namespace {

using namespace testing;

void append(std::vector<syntax::Diagnostic>& to, std::vector<syntax::Diagnostic> more) {
  for (syntax::Diagnostic& d : more) {
    to.push_back(std::move(d));
  }
}

// Every pass over the whole program, one after another.
std::vector<syntax::Diagnostic> pass_by_pass(std::string_view text) {
  syntax::ParseResult parsed = syntax::parse(text);
  auto program = std::make_shared<const syntax::Program>(std::move(parsed.program));
  std::vector<syntax::Diagnostic> out = std::move(parsed.diagnostics);
  append(out, check_program(*program).diagnostics);
  ProgramPlans plans = build_plans(program);
  append(out, optimize_plans(plans.main, plans.flows, plans.tests, plans.servers));
  append(out, analyze_costs(plans.flows, plans.servers));
  return out;
}

std::string all_plans(const ExecutionPlan& main, const std::vector<PlannedFlow>& flows,
                      const std::vector<PlannedTest>& tests,
                      const std::vector<PlannedServer>& servers) {
  auto one = [](const std::string& label, const ExecutionPlan& plan) {
    return label + ": " + dump_ops(plan) + " | " + dump_waves(plan) + "\n";
  };
  std::string out = one("main", main);
  for (const PlannedFlow& flow : flows) {
    out += one("flow " + flow.name, flow.plan);
  }
  for (const PlannedTest& test : tests) {
    out += one("test " + test.name, test.plan);
  }
  for (const PlannedServer& server : servers) {
    for (const PlannedRoute& route : server.routes) {
      out += one("route " + route.method, route.plan);
    }
  }
  return out;
}

// Kinds of item in an order unlike the passes' own (script, flows, tests, routes), each with
// something for the optimizer to report; flows called before they are declared, one declared
// twice, budgets over and within their limits, and a checker error between them.
constexpr const char* kMixed = R"(
endpoint Api { base: "https://api.example.com" }
test "dedup in a test" { fetch Api /t -> a  fetch Api /t -> b  log a  log b }
server S {
  route GET /r budget(requests: 0) -> { fetch Api /r -> x  fetch Api /dead -> y  return x }
  route GET /s -> { fetch Api /s -> x  fetch Api /s -> z  return [x, z] }
}
flow first() budget(requests: 1) { second()  fetch Api /f -> p  fetch Api /f -> q  log [p, q] }
fetch Api /main -> m  fetch Api /main -> n  log [m, n]
flow second() { fetch Api /s -> s  log s }
log nowhere.x
flow second() { fetch Api /s1 -> s  fetch Api /s2 -> t  log [s, t] }
test "a dead fetch" { fetch Api /unused -> u  log 1 }
fetch Api /late -> l
)";

TEST(Driver, PlanningEachPartAsCheckedMatchesPassByPass) {
  const std::string sources[] = {
      kMixed, "fetch Api /a -> a  log a",
      "flow f() budget(requests: 0) { g() }  flow g() { }  flow g() { fetch POST Api /a }",
      "log 1\nflow f( {",  // a syntax error: the passes still run over what was parsed
  };
  for (const std::string& source : sources) {
    SCOPED_TRACE(source);
    EXPECT_EQ(syntax::render_diagnostics(check_source(source), source, "t.qn"),
              syntax::render_diagnostics(pass_by_pass(source), source, "t.qn"));
  }

  // The mixed program reports something from every pass, in the passes' order.
  const std::vector<std::string> found = messages(check_source(kMixed));
  ASSERT_FALSE(found.empty());
  EXPECT_NE(std::find(found.begin(), found.end(), "unknown variable `nowhere`"), found.end())
      << ::testing::PrintToString(found);
  EXPECT_EQ(found.back(), "route `GET /r` can issue up to 1 requests, over its budget of 0");
}

TEST(Driver, CompiledPlansMatchPassByPass) {
  // The mixed program without its errors: a known variable, budgets within their limits.
  std::string valid = kMixed;
  valid.replace(valid.find("log nowhere.x"), 13, "log 2");
  for (const char* over : {"budget(requests: 0)", "budget(requests: 1)"}) {
    valid.replace(valid.find(over), std::string(over).size(), "budget(requests: 9)");
  }
  CompileOutcome compiled = compile_source(valid);
  const auto* program = std::get_if<CheckedProgram>(&compiled);
  ASSERT_NE(program, nullptr) << ::testing::PrintToString(
      messages(std::get<std::vector<syntax::Diagnostic>>(compiled)));
  Optimized expected = optimized(valid);
  EXPECT_EQ(all_plans(program->main, program->flows, program->tests, program->servers),
            all_plans(expected.program.main, expected.program.flows, expected.program.tests,
                      expected.program.servers));
  EXPECT_EQ(messages(program->warnings), messages(pass_by_pass(valid)));
  EXPECT_FALSE(program->warnings.empty());
}

}  // namespace
}  // namespace quarn::analysis
