// Request cost and budgets: per-operation and per-block figures, flow calls and recursion, the
// budget errors, saturation, and that costing stays fast on call graphs that a literal
// expansion at every call site would take exponential time on.
#include "analysis/cost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <random>

#include "analysis/analysis_test_support.h"

namespace quarn::analysis {
namespace {

using namespace testing;

// Programs are turned into execution plans by `optimized`, and the cost of a plan is compared as a
// triple of requests, parallel and hops. Tables fix the figures and budget messages for small
// programs, and a plain recursive evaluation serves as the reference for CostAnalyzer on random
// call graphs. Generated ladders, cycles and dense graphs then check exact large counts,
// saturation and time limits. Each analyzer works on the flow list of an Optimized result that
// stays alive beside it. This constant is the value at which a figure saturates.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string text(const RequestCost& cost) {
  return "(" + std::to_string(cost.requests) + ", " + std::to_string(cost.parallel) + ", " +
         std::to_string(cost.hops) + ")";
}

// The cost of the first flow's body, as checked against its budget.
std::string first_flow_cost(std::string_view source) {
  // The plan is costed directly, not through a call, so the flow's own name is not yet on the call
  // stack. A self call therefore expands the body once more before it is cut.
  Optimized result = optimized(source);
  CostAnalyzer analyzer(result.program.flows);
  return text(analyzer.block_cost(result.program.flows.at(0).plan));
}

TEST(Cost, BlockFigures) {
  struct Row {
    const char* name;
    const char* source;
    const char* cost;
  };
  // Requests add up over a block, while arms are combined figure by figure. With arms of (2, 2, 1)
  // and (3, 1, 3) the match costs (3, 2, 3), a triple that neither arm has alone. The retry row is
  // one fetch followed by a constant (5, 1, 5), which gives (6, 1, 6). A call beside a fetch adds
  // its requests, but its fan-out is not added to the wave: one fetch next to a call of (2, 2, 1)
  // gives (3, 2, 1). In the mutual recursion f issues 1, g issues 2 and the second f issues 1, so
  // the total is 4.
  const Row rows[] = {
      {"two fetches in one wave", "flow f() { fetch Api /a -> a  fetch Api /b -> b  log a  log b }",
       "(2, 2, 1)"},
      {"a dependent fetch adds a hop",
       "flow f() { fetch Api /a -> a  fetch Api /b/{a.id} -> b  log b }", "(2, 1, 2)"},
      {"an eliminated fetch costs nothing", "flow f() { fetch Api /a }", "(0, 0, 0)"},
      {"a reused request costs once",
       "flow f() { fetch Api /a -> a  fetch Api /a -> b  log a  log b }", "(1, 1, 1)"},
      {"non-get fetches always count", "flow f() { fetch POST Api /a  fetch DELETE Api /a }",
       "(2, 1, 2)"},
      {"a retry arm costs a constant",
       "flow f() { fetch Api /a -> r: Result<A, E>  match r { Ok(v) => v, "
       "Err(e) => wait(1s) then retry } }",
       "(6, 1, 6)"},
      {"arms take the widest",
       "flow f() { match x { A => { fetch Api /a -> a  fetch Api /b -> b  log a  log b }, "
       "B => { fetch Api /c -> c  fetch Api /d/{c} -> d  fetch Api /e/{d} -> e  log e }, "
       "_ => 1 } }",
       "(3, 2, 3)"},
      {"a flow call next to a fetch",
       "flow f() { fetch Api /a -> a  g()  log a }\n"
       "flow g() { fetch Api /b -> b  fetch Api /c -> c  log b  log c }",
       "(3, 2, 1)"},
      {"calls only count as statements",
       "flow f() { let x = g()  log g()  fetch Api /a/{g()} -> a  log [a, x] }\n"
       "flow g() { fetch Api /b -> b  log b }",
       "(1, 1, 1)"},
      {"a call with a binding counts",
       "flow f() { g() -> r  log r }  flow g() { fetch POST Api /b }", "(1, 1, 1)"},
      {"an unknown callee costs nothing", "flow f() { nothing()  fetch POST Api /a }", "(1, 1, 1)"},
      // A run calls the last flow of a name, so that is the one costed.
      {"the last flow of a name is called",
       "flow f() { g() }  flow g() { fetch POST Api /a }  flow g() { }", "(0, 0, 0)"},
      {"the last flow of a name is called, the other way round",
       "flow f() { g() }  flow g() { }  flow g() { fetch POST Api /a }", "(1, 1, 1)"},
      {"a self call counts the body twice", "flow f() { fetch POST Api /a  f() }", "(2, 1, 2)"},
      {"mutual recursion is cut at the second call",
       "flow f() { fetch POST Api /f  g() }\n"
       "flow g() { fetch POST Api /g  fetch POST Api /h  f() }",
       "(4, 1, 4)"},
      {"a call inside an arm block",
       "flow f() { match x { _ => { g()  g() } } }  flow g() { fetch POST Api /a }", "(2, 1, 2)"},
  };
  for (const Row& row : rows) {
    // The trace adds the row's name to a failure, which the compared strings alone would not show.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(first_flow_cost(row.source), row.cost);
  }
}

TEST(Cost, BudgetErrors) {
  struct Row {
    const char* name;
    const char* source;
    std::vector<std::string> messages;
  };
  // This body costs (2, 2, 1), the figures that the budgets below are set against.
  const char* two_fetches = "{ fetch Api /a -> a  fetch Api /b -> b  log a  log b }";
  auto flow = [&](const std::string& budget) { return "flow f() " + budget + " " + two_fetches; };
  // The rows store plain pointers into these strings, so the strings need names that outlive the
  // rows. Calling `c_str` on a temporary would leave the pointers dangling.
  const std::string sources[] = {
      flow("budget(requests: 1)"),
      flow("budget(parallel: 1)"),
      flow("budget(requests: 2, parallel: 2, hops: 1)"),
      flow("budget(hops: 0, requests: 0, parallel: 0)"),
      flow("budget(hops: 5)") + "  flow g() { fetch Api /a -> a  log a }",
      "server S { route GET /users/{id} budget(requests: 0) -> { fetch Api /u/{id} -> u  "
      "return u }\n route POST / budget(hops: 0) -> 1 }\n"
      "flow f() budget(hops: 0) { fetch POST Api /x }\n"
      "flow g() { fetch POST Api /x }",
      "flow f() budget(requests: 0) { g() }  flow g() { }  flow g() { fetch POST Api /a }",
  };
  // A figure may equal its limit, and only a larger one is an error: limits of 2, 2 and 1 pass for
  // a cost of (2, 2, 1). Flows are reported before routes even when the server is written first.
  // The route with `hops: 0` passes because its body makes no request, and `g` has no budget to
  // exceed.
  const Row rows[] = {
      {"requests",
       sources[0].c_str(),
       {"flow `f` can issue up to 2 requests, over its budget of 1"}},
      {"parallel",
       sources[1].c_str(),
       {"flow `f` fans out to 2 concurrent requests, over its budget of 1"}},
      {"equal to the limits passes", sources[2].c_str(), {}},
      {"order is requests, parallel, hops",
       sources[3].c_str(),
       {"flow `f` can issue up to 2 requests, over its budget of 0",
        "flow `f` fans out to 2 concurrent requests, over its budget of 0",
        "flow `f` has a critical path of 1 sequential hops, over its budget of 0"}},
      {"only written limits are checked", sources[4].c_str(), {}},
      {"flows before routes",
       sources[5].c_str(),
       {"flow `f` has a critical path of 1 sequential hops, over its budget of 0",
        "route `GET /users/{..}` can issue up to 1 requests, over its budget of 0"}},
      {"a flow declared twice is checked as the one a run calls",
       sources[6].c_str(),
       {"flow `f` can issue up to 1 requests, over its budget of 0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Optimized result = optimized(row.source);
    // The whole list is compared, so an empty expectation also proves that no error was raised.
    EXPECT_EQ(messages(analyze_costs(result.program.flows, result.program.servers)), row.messages);
  }
}

TEST(Cost, BudgetErrorDetails) {
  // Against the cost {2, 7, 4}, requests exceed 1 and hops exceed 3. The 7 parallel requests have
  // no limit set and must not be reported, so two errors remain.
  syntax::Budget budget{.requests = 1, .parallel = std::nullopt, .hops = 3, .span = {4, 9}};
  std::vector<syntax::Diagnostic> errors = check_budget("flow `f`", budget, {2, 7, 4});
  // The size is asserted because the lines below index the vector.
  ASSERT_EQ(errors.size(), 2u);
  for (const syntax::Diagnostic& error : errors) {
    EXPECT_EQ(error.severity, syntax::Severity::Error);
    EXPECT_EQ(error.span, budget.span);
  }
  EXPECT_EQ(errors[0].help,
            "reduce the fan-out (dedup, drop unused fetches, push calls behind a `match`) or "
            "raise `budget(requests: N)`");
  EXPECT_EQ(errors[0].note, "static request-cost analysis: this is the worst case over every path");
  EXPECT_EQ(errors[1].help,
            "remove a data dependency so more calls run in one wave, or raise `budget(hops: M)`");
  EXPECT_EQ(errors[1].note,
            "static request-cost analysis: sequential round-trips dominate latency");
  // Here only the parallel limit is set, so the single error must carry the help and note that
  // belong to it.
  errors = check_budget("route `GET /`", {.requests = std::nullopt, .parallel = 1}, {0, 2, 0});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].help,
            "serialize some calls (add a data dependency) or raise "
            "`budget(parallel: K)`");
  EXPECT_EQ(errors[0].note, "static request-cost analysis: the widest concurrent wave");
}

// The cost as the definition spells it out: every flow call costed anew with the call stack.
RequestCost literal_cost(const ExecutionPlan& plan, const std::vector<PlannedFlow>& flows,
                         std::vector<std::string>& stack) {
  // Entries start at zero and are stored by operation index, so an operation skipped below simply
  // costs nothing and the waves can look it up later.
  std::vector<RequestCost> costs(plan.ops.size());
  for (const PlanOp& op : plan.ops) {
    RequestCost& c = costs[op.index];
    if (!op.live) {
      continue;
    }
    if (op.kind.fetch() != nullptr) {
      // Parallel stays 0 here because a fetch on its own says nothing about concurrency. The wave
      // loop below counts the fetches that run together.
      c = {1, 0, 1};
    } else if (const auto* call = std::get_if<OpKind::FlowCall>(&op.kind.node)) {
      const std::string& name = flows[call->flow].name;
      // A flow already being expanded costs nothing when called again, which is what ends the
      // recursion on cyclic graphs.
      if (std::find(stack.begin(), stack.end(), name) != stack.end()) {
        continue;
      }
      stack.push_back(name);  // the call names the last flow of the name, the one a run calls
      c = literal_cost(flows[call->flow].plan, flows, stack);
      // The stack is shared by reference, so it must be restored before the next operation. A
      // leftover name would wrongly cut a later sibling call.
      stack.pop_back();
    } else if (const auto* match = op.kind.match()) {
      for (const PlanArm& arm : match->arms) {
        // An arm whose body is a plain expression matches neither case below and keeps the zero
        // cost.
        RequestCost arm_cost;
        if (const auto* block = std::get_if<PlanArm::BlockBody>(&arm.body)) {
          arm_cost = literal_cost(*block->plan, flows, stack);
        } else if (std::holds_alternative<PlanArm::Retry>(arm.body)) {
          arm_cost = {5, 1, 5};
        }
        // The maximum is taken for each figure separately, so the result may combine the requests
        // of one arm with the fan-out of another.
        c = {std::max(c.requests, arm_cost.requests), std::max(c.parallel, arm_cost.parallel),
             std::max(c.hops, arm_cost.hops)};
      }
    }
  }
  RequestCost total;
  for (const RequestCost& c : costs) {
    // These sums do not saturate, so this reference suits only graphs whose counts fit in 64 bits.
    total.requests += c.requests;
    total.parallel = std::max(total.parallel, c.parallel);
  }
  // Operations of one wave run side by side, so a wave adds only its longest hop count, while
  // successive waves add up. Waves of 1 and 5 hops give 6.
  for (const Wave& wave : plan.waves) {
    std::uint64_t fetches = 0, hops = 0;
    for (std::size_t index : wave) {
      fetches += plan.ops[index].kind.fetch() != nullptr ? 1 : 0;
      hops = std::max(hops, costs[index].hops);
    }
    total.parallel = std::max(total.parallel, fetches);
    total.hops += hops;
  }
  return total;
}

// Random small programs with calls, cycles, self calls, arms and dead requests: the shared and
// memoised figures equal the literal ones, for every block and for arbitrary starting stacks.
TEST(Cost, MatchesTheLiteralDefinitionOnRandomCallGraphs) {
  // The fixed seed makes each run test the same programs, so a failure can be repeated.
  std::mt19937 random(20261215);
  for (int round = 0; round < 300; ++round) {
    const int flows = 1 + static_cast<int>(random() % 5);
    // The result lies between 0 and n - 1, and n must be positive because it is the divisor.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    std::string source;
    // The counter runs on across all flows of a program, so no two generated statements bind the
    // same variable name.
    int fresh = 0;
    for (int f = 0; f < flows; ++f) {
      source += "flow f" + std::to_string(f) + "() {\n";
      for (int s = pick(5); s > 0; --s) {
        std::string callee = "f" + std::to_string(pick(flows));
        std::string v = "v" + std::to_string(fresh++);
        switch (pick(7)) {
          case 0:
            // With only three paths to choose from, the same GET often occurs twice in a flow,
            // which brings request reuse into the comparison.
            source += "fetch Api /a" + std::to_string(pick(3)) + " -> " + v + "  log " + v;
            break;
          case 1:
            source += callee + "()";
            break;
          case 2:
            source += "fetch Api /dead";
            break;
          case 3:
            source += "match r { Ok(x) => { " + callee + "()  fetch Api /m -> " + v + "  log " + v +
                      " }, _ => " + (pick(2) == 0 ? "retry" : "0") + " }";
            break;
          case 4:
            // A call used as a value is not a flow-call operation and should add nothing, unlike
            // the statement calls in the other cases.
            source += "let " + v + " = " + callee + "()";
            break;
          case 5:
            source +=
                "fetch Api /p -> " + v + "  fetch Api /q/{" + v + "} -> " + v + "x  log " + v + "x";
            break;
          default:
            source += callee + "() -> " + v;
            break;
        }
        source += "\n";
      }
      source += "}\n";
    }
    // The main block calls the first and the last flow. With a single flow these are the same one,
    // called twice.
    source += "f0()\nf" + std::to_string(flows - 1) + "()\n";
    SCOPED_TRACE(source);
    Optimized result = optimized(source);
    const std::vector<PlannedFlow>& planned_flows = result.program.flows;
    CostAnalyzer analyzer(planned_flows);
    std::vector<std::string> stack;
    // The stack starts empty, and literal_cost leaves it as it found it, so the same vector serves
    // for the flows below.
    EXPECT_EQ(analyzer.block_cost(result.program.main),
              literal_cost(result.program.main, planned_flows, stack));
    for (const PlannedFlow& flow : planned_flows) {
      EXPECT_EQ(analyzer.block_cost(flow.plan), literal_cost(flow.plan, planned_flows, stack));
    }
    std::vector<std::string> start;
    for (int f = 0; f < flows; ++f) {
      // Each flow has about one chance in three of starting on the stack, as if the block were
      // reached from inside it.
      if (pick(3) == 0) {
        start.push_back("f" + std::to_string(f));
      }
    }
    // literal_cost needs a stack it can change, so it works on a copy and `start` stays as drawn.
    stack = start;
    EXPECT_EQ(block_cost(result.program.main, planned_flows, start),
              literal_cost(result.program.main, planned_flows, stack));
  }
}

// Flow k calls flow k+1 twice, `depth` flows deep; the last one makes one request. With
// `cycle`, the last one also calls the first.
std::string ladder(int depth, bool cycle) {
  // Without the cycle, flow 1 leads to 2^(depth - 1) requests: at depth 3, f1 calls f2 twice and
  // each f2 calls f3 twice, which makes 4. Names count from 1, so f1 is at index 0 of the flow
  // list.
  std::string source;
  for (int k = 1; k < depth; ++k) {
    std::string next = "f" + std::to_string(k + 1);
    source += "flow f" + std::to_string(k) + "() { " + next + "()  " + next + "() }\n";
  }
  source += "flow f" + std::to_string(depth) + "() { fetch Api /x -> x  log x" +
            (cycle ? "  f1()" : "") + " }\n";
  return source;
}

// The body runs once and the elapsed seconds are returned. A steady clock is used so that a change
// of the system time cannot distort the result.
template <typename Body>
double seconds(Body body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Cost, LadderOfFortyIsExactAndFast) {
  Optimized result = optimized(ladder(40, false) + "f1()\n");
  double taken = seconds([&] {
    CostAnalyzer analyzer(result.program.flows);
    // f40 makes one request and each of the 39 flows above it doubles the count. The two calls in
    // a flow run one after the other, so hops grow just as fast while parallel stays 1.
    const std::uint64_t expected = std::uint64_t{1} << 39;
    EXPECT_EQ(analyzer.block_cost(result.program.flows[0].plan),
              (RequestCost{expected, 1, expected}));
    EXPECT_EQ(analyzer.block_cost(result.program.main), (RequestCost{expected, 1, expected}));
    EXPECT_EQ(analyzer.block_cost(result.program.flows[39].plan), (RequestCost{1, 1, 1}));
  });
  // Following all 2^39 calls one by one could not finish within this limit, so the figures must be
  // shared between calls.
  EXPECT_LT(taken, 1.0);
}

// Closed into a cycle the figures depend on the stack; they are memoised per stack set.
TEST(Cost, CyclicLadderIsExactAndFast) {
  Optimized result = optimized(ladder(40, true));
  double taken = seconds([&] {
    CostAnalyzer analyzer(result.program.flows);
    // f1's body: f2 twice, ... f40 once per path, whose call of f1 expands f1 once more, where
    // f2 is on the stack. So 2^39 paths, each with one request.
    const std::uint64_t expected = std::uint64_t{1} << 39;
    // A depth of 3 shows the same pattern: f3 is reached 4 times, and each time its call of f1
    // finds f2 already on the stack and adds nothing, so the count is 2^2.
    EXPECT_EQ(analyzer.block_cost(result.program.flows[0].plan).requests, expected);
  });
  EXPECT_LT(taken, 1.0);
}

TEST(Cost, CountsSaturateInsteadOfWrapping) {
  // The largest limit a program can write is the largest signed 64-bit integer, below any
  // saturated count.
  Optimized result = optimized(
      ladder(70, false) + "flow top() budget(requests: 9223372036854775807, hops: 5) { f1() }\n");
  CostAnalyzer analyzer(result.program.flows);
  // The exact count would be 2^69, which does not fit in 64 bits. Requests and hops saturate
  // separately, and parallel keeps its true value of 1.
  EXPECT_EQ(analyzer.block_cost(result.program.flows[0].plan), (RequestCost{kMax, 1, kMax}));
  EXPECT_EQ(messages(analyze_costs(result.program.flows, result.program.servers)),
            (std::vector<std::string>{
                "flow `top` can issue up to 18446744073709551615 requests, over its budget of "
                "9223372036854775807",
                "flow `top` has a critical path of 18446744073709551615 sequential hops, over its "
                "budget of 5"}));
}

// Call graphs whose exact figures would need exponential work or very deep expansion: costing
// ends quickly, without exhausting the stack, and an unfinished figure saturates.
TEST(Cost, HugeCallGraphsStayBounded) {
  struct Row {
    const char* name;
    std::string source;
    RequestCost first;
  };
  std::string complete, long_cycle, long_chain;
  // Each of the 24 flows calls all 24, itself included, so the number of distinct call paths grows
  // factorially.
  for (int k = 0; k < 24; ++k) {
    complete += "flow f" + std::to_string(k) + "() { fetch POST Api /x";
    for (int j = 0; j < 24; ++j) {
      complete += "  f" + std::to_string(j) + "()";
    }
    complete += " }\n";
  }
  const int kLong = 3000;
  for (int k = 0; k < kLong; ++k) {
    // The modulo makes the last flow call f0, which closes the cycle. The chain below is the same
    // except that its last flow calls nothing.
    long_cycle += "flow f" + std::to_string(k) + "() { fetch POST Api /x  f" +
                  std::to_string((k + 1) % kLong) + "() }\n";
    long_chain += "flow f" + std::to_string(k) + "() { fetch POST Api /x" +
                  (k + 1 < kLong ? "  f" + std::to_string(k + 1) + "()" : std::string()) + " }\n";
  }
  // A small cycle after the pathological one keeps its exact figure.
  complete += "flow p() { fetch POST Api /p  q() }  flow q() { fetch POST Api /q  p() }\n";
  // An unfinished figure saturates in all three parts, parallel included. The chain is just as
  // long as the cycle, but each flow adds exactly one request and one hop, so 3000 is expected for
  // both.
  const Row rows[] = {
      {"every flow calls every flow", complete, {kMax, kMax, kMax}},
      {"a cycle deeper than the expansion limit", long_cycle, {kMax, kMax, kMax}},
      {"a long chain without a cycle is exact", long_chain, {kLong, 1, kLong}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Optimized result = optimized(row.source);
    double taken = seconds([&] {
      CostAnalyzer analyzer(result.program.flows);
      EXPECT_EQ(analyzer.block_cost(result.program.flows[0].plan), row.first);
      // The name is a C string, so one side is turned into a std::string to compare the characters
      // and not the addresses.
      if (row.name == std::string("every flow calls every flow")) {
        // Index 24 is `p`, placed after the 24 dense flows. Its body issues 1, `q` issues 1, and
        // `p` called again issues 1 before `q` is cut, which makes 3. Asking the same analyzer
        // shows that the saturated figure of the first flow does not spread to an unrelated cycle.
        EXPECT_EQ(analyzer.block_cost(result.program.flows.at(24).plan), (RequestCost{3, 1, 3}));
      }
    });
    EXPECT_LT(taken, 5.0);
  }
}

}  // namespace
}  // namespace quarn::analysis
