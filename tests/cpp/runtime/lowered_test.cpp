// The lowered program: every kind of operation of a compiled program carries the form the
// runtime runs, and lowered expressions resolve names to the right slots.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "analysis/lower.h"
#include "eval_support.h"
#include "run_support.h"
#include "support/overloaded.h"
#include "syntax/printer.h"

namespace quarn::runtime {
namespace {

using analysis::OpKind;
using test::env_from_json;
using test::evaluate_on;
using test::parse_expr;
using test::shown;

// The names of the operation kinds of `plan` and of its arms' plans whose lowered form is
// present, and those whose lowered form is missing (prefixed "missing ").
void collect(const analysis::ExecutionPlan& plan, std::set<std::string>& seen) {
  for (const analysis::PlanOp& op : plan.ops) {
    auto note = [&](const char* kind, bool lowered) {
      seen.insert(lowered ? std::string(kind) : "missing " + std::string(kind));
    };
    std::visit(Overloaded{
                   [&](const OpKind::Fetch& f) {
                     note(f.fan_out ? "fetch fan-out" : "fetch",
                          f.code != nullptr && (f.fan_out_plan != nullptr) == bool(f.fan_out) &&
                              f.code->pipeline.stages.size() == f.pipeline->size() &&
                              f.code->params.size() == f.params->size() &&
                              f.code->headers.size() == f.headers->size() &&
                              f.code->body.has_value() == bool(f.body));
                   },
                   [&](const OpKind::Let& o) { note("let", o.code != nullptr); },
                   [&](const OpKind::Log& o) { note("log", o.code != nullptr); },
                   [&](const OpKind::Return& o) { note("return", bool(o.code) == bool(o.value)); },
                   [&](const OpKind::Assert& o) {
                     note("assert", o.code != nullptr && o.assertion != nullptr);
                   },
                   [&](const OpKind::Expr& o) { note("expr", o.code != nullptr); },
                   [&](const OpKind::Match& o) {
                     bool lowered = o.scrutinee_code != nullptr;
                     for (const analysis::PlanArm& arm : o.arms) {
                       lowered = lowered && arm.lowered_pattern != nullptr;
                       if (std::holds_alternative<analysis::PlanArm::ExprBody>(arm.body)) {
                         lowered = lowered && arm.expr_code != nullptr;
                       } else if (const auto* block =
                                      std::get_if<analysis::PlanArm::BlockBody>(&arm.body)) {
                         collect(*block->plan, seen);
                       } else {
                         lowered = lowered &&
                                   arm.retry_codes.size() ==
                                       std::get<analysis::PlanArm::Retry>(arm.body).steps->size();
                       }
                     }
                     note("match", lowered);
                   },
                   [&](const OpKind::FlowCall& o) {
                     note(o.fan_out ? "flow call fan-out" : "flow call",
                          o.arg_codes != nullptr && o.arg_codes->size() == o.args().size() &&
                              (o.fan_out_plan != nullptr) == bool(o.fan_out));
                   },
               },
               op.kind.node);
  }
}

TEST(LoweredProgram, EveryOperationKindCarriesItsLoweredForm) {
  analysis::CheckedProgram program = test::compile_or_fail(R"(
endpoint api { base: "http://localhost:1" }
flow twice(n: Int) { return n * 2 }
flow nothing() { return }
let ids = [1, 2]
fetch api /users/{ids[0]} params { q: ids[1] } headers { "X-A": "b" } -> one
fetch POST api /users body { a: 1 } | filter(.a > 0) | map(x => x.a) -> made: Result<Int[], NotFound>
fetch api /users/{id} for id in ids max 5 -> many
log one
assert made == made
twice(3)
twice(i) for i in ids -> doubled
match one {
  Some(u) => { log u
    let z = 1 }
  None => 0
}
match made {
  Ok(v) => v
  Err(e) => wait(1) then retry
}
one
)");
  std::set<std::string> seen;
  collect(program.main, seen);
  for (const analysis::PlannedFlow& flow : program.flows) {
    collect(flow.plan, seen);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"assert", "expr", "fetch", "fetch fan-out", "flow call",
                                         "flow call fan-out", "let", "log", "match", "return"}));
}

// A contract type as written, for the types the cases below use.
std::string shape_text(const lowered::TypeShape& shape) {
  return std::visit(
      Overloaded{
          [](const lowered::TypeShape::Named& named) { return named.name; },
          [](const lowered::TypeShape::List& list) { return shape_text(*list.element) + "[]"; },
          [](const lowered::TypeShape::Optional& optional) {
            return shape_text(*optional.inner) + "?";
          },
          [](const lowered::TypeShape::Result& result) {
            return "Result<" + shape_text(*result.success) + ", _>";
          },
          [](const lowered::TypeShape::Response& response) {
            return "Response<" + shape_text(*response.body) + ">";
          },
          [](const lowered::TypeShape::Other&) { return std::string("other"); },
      },
      shape.node);
}

// The runtime view of a fetch in a few words: its contract types, the fields its pipeline can
// see of an element, and the fan-out it runs under.
std::string fetch_view(const analysis::RunOp::Fetch& fetch) {
  auto fields = [](const std::optional<std::vector<std::string>>& names) {
    if (!names) {
      return std::string("whole");
    }
    std::set<std::string> unique(names->begin(), names->end());
    std::string text;
    for (const std::string& name : unique) {
      text += (text.empty() ? "" : ",") + name;
    }
    return "{" + text + "}";
  };
  std::string text = fetch.method + " " + fetch.endpoint;
  text += fetch.contract ? " checks " + shape_text(*fetch.contract) : " unchecked";
  if (fetch.element_contract) {
    text += " each " + shape_text(*fetch.element_contract);
  }
  if (fetch.result_typed) {
    text += " result";
  }
  if (fetch.binds_response) {
    text += " response";
  }
  text += " fields " + fields(fetch.code->element_fields);
  text += " filter " + fields(fetch.code->filter_fields);
  if (fetch.fan_out_plan) {
    text += " over " + fetch.fan_out_plan->label;
  }
  return text;
}

TEST(LoweredProgram, TheRuntimeViewCarriesWhatRunningNeeds) {
  analysis::CheckedProgram program = test::compile_or_fail(R"(
endpoint api { base: "http://localhost:1" }
type User { id: Int, name: String }
fetch api /a -> plain
fetch api /b | filter(.id > 1 and .name != "x") | map(.id) -> ids: Int[]
fetch POST api /c -> made: Result<User[]?, NotFound>
fetch api /d -> full: Response<User>
fetch api /e/{id} | sort(by: .name) for id in [1, 2] -> many: User[]
fetch api /f | filter(u => u.n > 1) -> kept
log [plain, ids, full, kept]
match made {
  Ok(v) => v
  Err(e) => wait(1) then retry
}
)");
  const analysis::ExecutionPlan& plan = program.main;
  ASSERT_NE(plan.run, nullptr);
  const analysis::RunPlan& run = *plan.run;
  ASSERT_EQ(run.ops.size(), plan.ops.size());
  EXPECT_EQ(run.waves, plan.waves);
  std::vector<std::string> fetches;
  for (std::size_t i = 0; i < run.ops.size(); ++i) {
    EXPECT_EQ(run.ops[i].binds, plan.ops[i].binds);
    EXPECT_EQ(run.ops[i].live, plan.ops[i].live);
    if (const auto* fetch = std::get_if<analysis::RunOp::Fetch>(&run.ops[i].node)) {
      fetches.push_back(fetch_view(*fetch));
    }
  }
  EXPECT_EQ(fetches, (std::vector<std::string>{
                         "GET api unchecked fields whole filter whole",
                         "GET api checks Int[] each Int fields {id,name} filter {id,name}",
                         "POST api checks User[]? each User result fields whole filter whole",
                         "GET api checks User response fields whole filter whole",
                         "GET api checks User fields whole filter whole over `for id in [1, 2]`",
                         "GET api unchecked fields whole filter {n}",
                     }));
  // A retry arm fetches again what the scrutinee holds: the `made` fetch.
  const auto& match = std::get<analysis::RunOp::Match>(run.ops.back().node);
  ASSERT_TRUE(match.retried_fetch.has_value());
  EXPECT_EQ(run.ops[*match.retried_fetch].binds, std::optional<std::string>("made"));
  EXPECT_EQ(match.arms.back().kind, analysis::RunOp::Arm::Kind::Retry);
}

TEST(LoweredProgram, NamesResolveToSlots) {
  // Each name read from outside is captured once; bindings made inside take slots of their own.
  lowered::Code code = parse_expr("a + a + [b].all(a => a > 0) + match b { c => c }");
  std::vector<std::string> captured;
  for (const lowered::Frame::Capture& capture : code.frame.captures) {
    captured.push_back(capture.name);
  }
  EXPECT_EQ(captured, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(code.frame.size, 4u);  // a, b, the lambda's a, the arm's c

  struct Row {
    const char* text;
    const char* result;
  };
  const Row rows[] = {
      // Inner bindings hide outer ones and end with their construct.
      {"[1, 2].all(seven => seven < 3) and seven == 7", "true"},
      {"match 1 { seven => seven } + seven", "8"},
      {"match seven { x => match x + 1 { x => x * 10 } }", "80"},
      // An arm block's lets: a later let of a name reads the earlier one, and reads before a
      // let see the outer binding.
      {"match 1 { x => {\n let y = seven\n let seven = y + x\n let seven = seven * 2\n seven } }",
       "16"},
      // A pattern binding the same name twice keeps the later value.
      {"match Ok(Ok(3)) { Ok(Ok(v)) => v }", "3"},
      {"match None { None => missing, _ => 1 }", "error: undefined variable `missing`"},
      {"[seven, ...[seven + 1]]", "[7,8]"},
      {"Err(NotFound(seven)).payload()", "7"},
      {"{ k: seven }.k", "7"},
  };
  Environment env = env_from_json(R"({"seven": 7})");
  for (const Row& row : rows) {
    EXPECT_EQ(shown(evaluate_on(parse_expr(row.text), env)), row.result) << row.text;
  }
}

}  // namespace
}  // namespace quarn::runtime
