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
using test::run_program;
using test::ScriptedTransport;
using test::shown;

// The names of the operation kinds of `plan` and of its arms' plans whose lowered form is
// present, and those whose lowered form is missing (prefixed "missing ").
void collect(const analysis::ExecutionPlan& plan, std::set<std::string>& seen) {
  for (const analysis::PlanOp& op : plan.ops) {
    // A kind found lowered in one place and not in another leaves both entries in the set, so a
    // good operation cannot hide a bad one of the same kind.
    auto note = [&](const char* kind, bool lowered) {
      seen.insert(lowered ? std::string(kind) : "missing " + std::string(kind));
    };
    std::visit(Overloaded{
                   [&](const Box<OpKind::Fetch>& boxed) {
                     const OpKind::Fetch& f = *boxed;
                     // The null test comes first because the later conditions read through `code`.
                     // The rest compare the lowered form with the source part by part: the `made`
                     // fetch, with a filter and a map, needs two stages, and a fan-out plan must
                     // be present exactly when the fetch has a fan-out.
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
                     // An assert carries two lowered forms, and lacking either one counts as
                     // missing.
                     note("assert", o.code != nullptr && o.assertion != nullptr);
                   },
                   [&](const OpKind::Expr& o) { note("expr", o.code != nullptr); },
                   [&](const Box<OpKind::Match>& boxed) {
                     const OpKind::Match& o = *boxed;
                     // Starts from the scrutinee and is narrowed by each arm, so one arm without
                     // its code marks the whole match as missing.
                     bool lowered = o.scrutinee_code != nullptr;
                     for (const analysis::PlanArm& arm : o.arms) {
                       lowered = lowered && arm.lowered_pattern != nullptr;
                       if (std::holds_alternative<analysis::PlanArm::ExprBody>(arm.body)) {
                         lowered = lowered && arm.expr_code != nullptr;
                       } else if (const auto* block =
                                      std::get_if<analysis::PlanArm::BlockBody>(&arm.body)) {
                         // A block arm does not change `lowered`: its operations report themselves
                         // through the recursion, so a gap inside it shows under its own kind,
                         // such as `missing log`, and not as `missing match`.
                         collect(*block->plan, seen);
                       } else {
                         // What is left is a retry arm, which needs one lowered code for each of
                         // its steps; `std::get` would throw if the body were something else.
                         lowered = lowered &&
                                   arm.retry_codes.size() ==
                                       std::get<analysis::PlanArm::Retry>(arm.body).steps->size();
                       }
                     }
                     note("match", lowered);
                   },
                   [&](const OpKind::FlowCall& o) {
                     // The argument count is compared as well as the presence of the codes, so a
                     // call with one argument left unlowered is reported.
                     note(o.fan_out ? "flow call fan-out" : "flow call",
                          o.arg_codes != nullptr && o.arg_codes->size() == o.args().size() &&
                              (o.fan_out_plan != nullptr) == bool(o.fan_out));
                   },
               },
               op.kind.node);
  }
}

TEST(LoweredProgram, EveryOperationKindCarriesItsLoweredForm) {
  // The program reaches each kind at least once and covers the optional parts too: a bare `return`
  // in `nothing`, whose code and value must both be absent, and fetches with and without a body,
  // params, headers and pipeline.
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
  // The flows' plans are not part of the main plan. The `return` statements stand only in the
  // flows, so without this loop `return` would be absent from the set.
  for (const analysis::PlannedFlow& flow : program.flows) {
    collect(flow.plan, seen);
  }
  // The comparison is exact: it fails on any `missing` entry and also when the program no longer
  // reaches one of the kinds.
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
            // The error type is not compared; `_` marks its place.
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
  // No list means that the whole element is needed, which differs from an empty list, printed as
  // `{}`. Going through a set sorts the names and drops repeats, so the expected text does not
  // depend on the order in which they were collected.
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
  // For a binding declared as `Result` or `Response` the contract is the type inside the wrapper,
  // and the flags below tell the two apart: `Result<User[]?, NotFound>` reads `checks User[]?`
  // with `result` further on.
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
  // `run` is dereferenced next, so the test has to stop here if it is null.
  ASSERT_NE(plan.run, nullptr);
  const analysis::RunPlan& run = *plan.run;
  // The loop below indexes both lists with the same `i`, so a difference in length must end the
  // test first. Equal positions are also what lets the waves be compared as they are.
  ASSERT_EQ(run.ops.size(), plan.ops.size());
  EXPECT_EQ(run.waves, plan.waves);
  std::vector<std::string> fetches;
  for (std::size_t i = 0; i < run.ops.size(); ++i) {
    EXPECT_EQ(run.ops[i].binds, plan.ops[i].binds);
    EXPECT_EQ(run.ops[i].live, plan.ops[i].live);
    // Other operations are passed over, so the expected list holds the fetches alone, in plan
    // order.
    if (const auto* fetch = std::get_if<analysis::RunOp::Fetch>(&run.ops[i].node)) {
      fetches.push_back(fetch_view(*fetch));
    }
  }
  // The `ids` pipeline reads `.id` and `.name` and its map yields only the id, so two fields are
  // enough. The `kept` filter reads just `n`, but the elements it keeps are bound entire, hence
  // `whole` beside `{n}`. The fetch for `many` is declared `User[]` yet checks `User`, because
  // each request of the fan-out answers with one element.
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
  // `retried_fetch` is an index into `run.ops`, so it stays valid only while the operations keep
  // their positions.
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
  // Captures are listed in order of first read: `a` is read twice but listed once, and `b`
  // follows. The `a` inside the lambda is its own parameter and captures nothing.
  EXPECT_EQ(captured, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(code.frame.size, 4u);  // a, b, the lambda's a, the arm's c

  struct Row {
    const char* text;
    const char* result;
  };
  // The environment sets `seven` to 7. In the nested match the outer `x` is 7 and the inner one 7
  // + 1 = 8, giving 80. In the arm block `x` is 1 and `y` is the outer 7, so the first `let seven`
  // is 8 and the second 16.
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

// Every place a run of a block finds one of its variables by slot, as (name, slot): captures,
// bindings, statement-level pattern bindings and a retried scrutinee, through the arms' plans,
// which must share the block's variables.
using SlotUses = std::vector<std::pair<std::string, lowered::Slot>>;

// The overloads of `add_uses` gather into one list: this one takes the names a piece of lowered
// code reads from the block, each with the slot it is read from.
void add_uses(const lowered::Frame& frame, SlotUses& uses) {
  for (const lowered::Frame::Capture& capture : frame.captures) {
    uses.emplace_back(capture.name, capture.block);
  }
}

// Follows nested variants down to the names they bind, so `Some(v)` adds `v`. A variant with
// nothing inside, or a pattern of another kind, adds nothing.
void add_uses(const lowered::Pattern& pattern, SlotUses& uses) {
  if (const auto* bind = std::get_if<lowered::Pattern::Bind>(&pattern.node)) {
    uses.emplace_back(bind->name, bind->block);
  } else if (const auto* variant = std::get_if<lowered::Pattern::Variant>(&pattern.node);
             variant != nullptr && variant->inner) {
    add_uses(*variant->inner, uses);
  }
}

// `plan` is the plan being walked and `block` the top-level plan whose variables it must share.
// The first call passes the same plan twice, so the comparison below matters for the arms' plans
// reached by recursion.
void add_uses(const analysis::RunPlan& plan, const analysis::RunPlan& block, SlotUses& uses) {
  EXPECT_EQ(plan.variables, block.variables);
  using analysis::RunOp;
  for (const RunOp& op : plan.ops) {
    if (op.binds) {
      uses.emplace_back(*op.binds, op.bind_slot);
    }
    // Takes a pointer that is null when the operation has no fan-out; otherwise the names read by
    // its list expression are uses like any others.
    auto fan_out = [&](const std::shared_ptr<const analysis::FanOutPlan>& fan_out) {
      if (fan_out) {
        add_uses(fan_out->list.frame, uses);
      }
    };
    // The last overload is generic and takes the kinds not named before it. Each of those must
    // have a `code` with a frame, or this does not compile, so a new kind without one needs an
    // overload of its own.
    std::visit(Overloaded{
                   [&](const RunOp::Fetch& fetch) {
                     const analysis::FetchCode& code = *fetch.code;
                     // Each hole in the path is a separate piece of code with its own frame, as
                     // are the params, headers, body and pipeline, so each has to be visited for
                     // its captures.
                     for (const lowered::Code& hole : code.path_holes) {
                       add_uses(hole.frame, uses);
                     }
                     // The braces make a list holding copies of both containers, which works
                     // because they have the same type. The copies end with the loop, so nothing
                     // may keep a reference to their entries.
                     for (const auto& entries : {code.params, code.headers}) {
                       for (const auto& [name, value] : entries) {
                         add_uses(value.frame, uses);
                       }
                     }
                     if (code.body) {
                       add_uses(code.body->frame, uses);
                     }
                     add_uses(code.pipeline.frame, uses);
                     fan_out(fetch.fan_out_plan);
                   },
                   [&](const RunOp::Return& ret) {
                     // A bare `return` has no code and so no uses.
                     if (ret.code) {
                       add_uses(ret.code->frame, uses);
                     }
                   },
                   [&](const RunOp::Match& match) {
                     add_uses(match.scrutinee->frame, uses);
                     // The name is optional, and its slot is read only when the name is there.
                     if (match.scrutinee_var) {
                       uses.emplace_back(*match.scrutinee_var, match.scrutinee_slot);
                     }
                     // An arm may carry an expression, a plan or retry steps; testing for each one
                     // covers all three forms without asking for the arm's kind.
                     for (const RunOp::Arm& arm : match.arms) {
                       add_uses(*arm.pattern, uses);
                       if (arm.expr) {
                         add_uses(arm.expr->frame, uses);
                       }
                       if (arm.plan) {
                         // Hands on `block` and not the arm's own plan, so arms nested at any
                         // depth are still compared with the outermost block.
                         add_uses(*arm.plan, block, uses);
                       }
                       for (const auto& [is_wait, step] : arm.retry_steps) {
                         add_uses(step.frame, uses);
                       }
                     }
                   },
                   [&](const RunOp::FlowCall& call) {
                     for (const lowered::Code& arg : *call.args) {
                       add_uses(arg.frame, uses);
                     }
                     fan_out(call.fan_out_plan);
                   },
                   [&](const auto& other) { add_uses(other.code->frame, uses); },
               },
               op.node);
  }
}

// Whether the layout of `plan`, a top-level plan, gives each name one slot and every use of a
// name that slot; the first mismatch otherwise.
std::string layout_fault(const analysis::RunPlan& plan) {
  if (!plan.variables) {
    return "no variables";
  }
  const std::vector<std::string>& names = *plan.variables;
  // The set drops repeats, so a smaller size means that some name was given two slots.
  if (std::set<std::string>(names.begin(), names.end()).size() != names.size()) {
    return "a name has two slots";
  }
  SlotUses uses;
  add_uses(plan, plan, uses);
  for (const auto& [name, slot] : uses) {
    // The range test must come first, since it guards the index. With variables `x, y`, the use
    // (`y`, 1) passes, while (`y`, 0) is reported as `y` using slot 0.
    if (slot >= names.size() || names[slot] != name) {
      return "`" + name + "` uses slot " + std::to_string(slot);
    }
  }
  return "";
}

TEST(LoweredProgram, BlockVariablesBySlotKeepEveryScope) {
  // Each request answers with its own text, so a result shows which values it was built from.
  auto echo = [] {
    // Each call of `echo` makes a new transport, so no row shares one with another. The reply body
    // is the request's text, such as `api GET /u/1`.
    return std::make_shared<ScriptedTransport>([](const std::string& request) {
      return ScriptedTransport::Reply{HttpOutcome::ok(make_string(request))};
    });
  };
  const std::string api = "endpoint api { base: \"http://api.test\" }\n";
  // Counts the links of a chain: null matches `None` and gives 0, and each level adds 1 to `rest`,
  // so the three nested objects of the row below give 3. If the calls shared variables, an inner
  // call could overwrite those of its caller.
  const std::string down =
      "flow depth(node: Int) { match node { None => 0, Some(n) => {\n"
      " depth(n.next) -> rest\n return rest + 1 } } }\n";
  // `source` owns its text because some rows join `api` or `down` with more code, and a plain
  // pointer into such a temporary would dangle.
  struct Row {
    const char* name;
    std::string source;
    const char* expected;
  };
  // In the first row `y` copies `x` while it is 1, then `x` becomes 11. In the arm block row `v`
  // is 1, so `x` becomes 2 and `w` 20, and both are still readable after the match. In the fan-out
  // rows the outer `id` and `n` keep 100 and 5.
  const Row rows[] = {
      {"a let rebinds its name", "let x = 1\nlet y = x\nlet x = x + 10\nreturn [x, y]",
       "value [11,1]"},
      {"a statement-level pattern rebinds a block variable",
       "let v = 1\nlet r = Some(5)\nmatch r { Some(v) => v * 2 } -> m\nreturn [v, m]",
       "value [5,10]"},
      {"two matches binding one name: the later wins",
       "let a = Some(1)\nlet b = Some(2)\nmatch a { Some(v) => v } -> p\n"
       "match b { Some(v) => v } -> q\nreturn [p, q, v]",
       "value [1,2,2]"},
      {"an arm block's lets write the block's variables",
       "let x = 1\nmatch x { v => { let x = v + 1\n let w = x * 10\n log w } }\nreturn [x, w]",
       "value [2,20]"},
      {"a fan-out's element hides a block variable of its name from the request only",
       api + "let id = 100\nfetch api /u/{id} for id in [1, 2] -> many\nreturn [id, many]",
       "value [100,[\"api GET /u/1\",\"api GET /u/2\"]]"},
      {"a flow-call fan-out's element hides a block variable from the arguments",
       "flow f(n: Int) { return n * 2 }\nlet n = 5\nf(n) for n in [1, 2] -> d\nreturn [n, d]",
       "value [5,[2,4]]"},
      {"a rebinding after a fan-out leaves its requests as they were",
       api + "let x = 1\nfetch api /a/{x}/{i} for i in [1, 2] -> a\nlet x = 2\n"
             "fetch api /b/{x} -> b\nreturn [a, b]",
       "value [[\"api GET /a/1/1\",\"api GET /a/1/2\"],\"api GET /b/2\"]"},
      {"each call of a recursive flow has variables of its own",
       down + "depth({ next: { next: { next: null } } })", "value 3"},
      {"flow calls side by side have variables of their own",
       "flow f(a: Int) { let b = a * 3\n return b }\nparallel {\n f(1) -> x\n f(2) -> y\n}\n"
       "return [x, y]",
       "value [3,6]"},
      {"a name bound nowhere stays unbound", "let x = 1\nreturn x + missing",
       "fail undefined variable `missing`"},
  };
  for (const Row& row : rows) {
    // This compiled program serves the layout checks; the run at the end of the loop starts again
    // from the source text.
    analysis::CheckedProgram program = test::compile_or_fail(row.source);
    ASSERT_NE(program.main.run, nullptr) << row.name;
    EXPECT_EQ(layout_fault(*program.main.run), "") << row.name;
    // A flow's plan is laid out as a top-level plan with its own variables, so it is checked apart
    // from main.
    for (const analysis::PlannedFlow& flow : program.flows) {
      EXPECT_EQ(layout_fault(*flow.plan.run), "") << row.name << ", flow " << flow.name;
    }
    // The layout check finds a name that uses the wrong slot; running the source also shows
    // whether the right value was in the slot at the time it was read. The expected text starts
    // with `value` or `fail`, so a row can expect an error too.
    EXPECT_EQ(run_program(row.source, {{}, {}, echo()}), row.expected) << row.name;
  }
}

}  // namespace
}  // namespace quarn::runtime
