// Fan-out (`for NAME in EXPR [max N]`) through the passes: what the checker accepts and
// reports, what the plan reads, what it costs, how explain and budgets show it.
#include <gtest/gtest.h>

#include "analysis/analysis_test_support.h"
#include "analysis/check_text.h"
#include "analysis/cost.h"
#include "analysis/explain.h"
#include "analysis/plan_graph.h"

namespace quarn::analysis {
namespace {

using namespace testing;

// Put before each row of the checking test. `load` is there so that rows have a declared flow to
// fan out, and `User` gives typed elements with fields to misspell.
const std::string kDecls =
    "endpoint Api { base: \"https://api.example.com\" }\n"
    "type User { name: String  email: String }\n"
    "flow load(id: Int) -> User { fetch Api /users/{id} -> u: User  return u }\n";

// The scope rows mark where the element name ends: it is known in the path and params, but unknown
// in the pipeline, in the list expression and in later statements. In the first row `all: User[]`
// makes `u` a `User`, so `u.name` passes and `u.nme` is the one finding.
TEST(FanOut, Checking) {
  expect_rows({
      {"a typed list gives the element its type",
       kDecls +
           "fetch Api /users -> all: User[]\n"
           "fetch Api /users/{u.nme} params { q: u.name } for u in all max 10 -> users: User[]\n"
           "log users\n",
       "no field `nme` on type `User` [help: did you mean `name`?]"},
      {"the name is seen in the request parts only",
       kDecls + "fetch Api /users/{id} for id in [1, 2] -> users: User[]\n"
                "log [users, id.name]\n",
       "unknown variable `id`"},
      {"the name is not seen by the pipeline",
       kDecls + "fetch Api /users/{id} | filter(.x == id.x) for id in [1, 2] -> users\nlog users\n",
       "unknown variable `id`"},
      {"the list is checked outside the fan-out",
       kDecls + "fetch Api /users/{id} for id in idz.all -> users\nlog users\n",
       "unknown variable `idz`"},
      {"the list must be a list", kDecls + "fetch Api /users/{n} for n in 5 -> users\nlog users\n",
       "`for n in` needs a list, found `Integer` [help: a fan-out makes one request per element "
       "of a list]"},
      {"the binding is a list of results",
       kDecls + "fetch Api /users/{n} for n in [1] -> users: User\nlog users\n",
       "a fan-out binds a list of results, found `User` [help: write the element type with "
       "`[]`, as in `-> users: User[]`]"},
      {"elements typed Result must be handled",
       kDecls + "fetch Api /users/{n} for n in [1] -> users: Result<User, NotFound>[]\nlog 1\n",
       "unhandled error: `users` has type `Result<User, ?>[]` and may be an `Err` "
       "[help: `match users { ... }` and handle both `Ok` and `Err`, or `return users` to "
       "propagate it]"},
      {"returning the list handles it",
       kDecls + "flow f() { load(n) for n in [1] -> us: Result<User, E>[]  return us }\n", ""},
      {"only a flow call fans out", kDecls + "let n = 1\nSome(n) for x in [1]\n",
       "only a fetch or a call of a flow can fan out [help: call a flow, as in `load(id) for id "
       "in ids`, or use `map` on the list]"},
      {"a fanned-out call binds a list",
       kDecls + "load(n) for n in [1, 2] max 2 -> users\nlog users\n", ""},
  });
}

TEST(FanOut, PlansReadTheListNotTheName) {
  // In `ops`, `r[...]` holds the names an operation reads and `d[...]` the indexes of the
  // operations it depends on.
  struct Row {
    const char* script;
    const char* ops;
  };
  // In the first row the element name `id` is absent from the reads, while the list `ids` and the
  // param value `b` are there; only `ids` is bound by an earlier operation, hence `d[0]`. In the
  // second the flow name `load` counts as a read, and nothing in the script binds any of the three
  // names, so there is no dependency.
  const Row rows[] = {
      {"fetch Api /ids -> ids  fetch Api /u/{id} params { a: b } for id in ids -> us  log us",
       "0 fetch->ids r[] d[]; 1 fetch->us r[b,ids] d[0]; 2 log r[us] d[1]"},
      {"load(id, x) for id in ids.all max 3 -> us", "0 expr->us r[ids,load,x] d[]"},
      // The name shadows an outer variable of the same name only inside the request.
      {"let id = 1  fetch Api /u/{id} for id in [id] -> us  log us",
       "0 let->id r[] d[]; 1 fetch->us r[id] d[0]; 2 log r[us] d[1]"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(dump_ops(planned(row.script).main), row.ops) << row.script;
  }
}

// Gives the cost of the first declared flow as (requests, parallel, hops), so a row must put the
// flow it measures first.
std::string cost_of_flow(std::string_view source) {
  Optimized result = optimized(source);
  // The analyzer takes all the flows, not just the measured one, because the cost of a call comes
  // from the body of the flow it names.
  CostAnalyzer analyzer(result.program.flows);
  RequestCost cost = analyzer.block_cost(result.program.flows.at(0).plan);
  // An unbounded cost has no request or parallel figure to compare, but its hops stay finite and
  // are still checked.
  if (cost.unbounded) {
    return "(unbounded, " + std::to_string(cost.hops) + ")";
  }
  return "(" + std::to_string(cost.requests) + ", " + std::to_string(cost.parallel) + ", " +
         std::to_string(cost.hops) + ")";
}

TEST(FanOut, Costs) {
  struct Row {
    const char* name;
    const char* source;
    const char* cost;
  };
  // A fan-out multiplies requests and parallelism but not hops. Calling `g` 4 times, with 2
  // dependent fetches in each run, gives 4 * 2 = 8 requests, 4 * 1 = 4 in parallel and 2 hops.
  // Fetches in one wave add up (1 + 5 = 6), while across waves the parallel figure is the larger
  // one (1, then 3, gives 3). `max 0` still counts its hop. In the last row the literal list `[1]`
  // does not bound the cost; that takes a `max`.
  const Row rows[] = {
      {"max N times a request, one hop",
       "flow f(ids: Int[]) { fetch Api /u/{i} for i in ids max 100 -> u  log u }", "(100, 100, 1)"},
      {"beside a single fetch in its wave",
       "flow f(ids: Int[]) { fetch Api /a -> a  fetch Api /u/{i} for i in ids max 5 -> u  log [a, "
       "u] }",
       "(6, 6, 1)"},
      {"a dependent fan-out adds a hop",
       "flow f() { fetch Api /ids -> ids  fetch Api /u/{i} for i in ids max 3 -> u  log u }",
       "(4, 3, 2)"},
      {"max 0 costs nothing",
       "flow f(ids: Int[]) { fetch Api /u/{i} for i in ids max 0 -> u  log u }", "(0, 0, 1)"},
      {"a flow call N times",
       "flow f(ids: Int[]) { g(i) for i in ids max 4 -> r  log r }\n"
       "flow g(i: Int) { fetch Api /a/{i} -> a  fetch Api /b/{a} -> b  return b }",
       "(8, 4, 2)"},
      {"without max", "flow f(ids: Int[]) { fetch Api /u/{i} for i in ids -> u  log u }",
       "(unbounded, 1)"},
      {"unbounded through a call",
       "flow f() { g() }  flow g() { h(i) for i in [1] }  flow h(i: Int) { fetch POST Api /x }",
       "(unbounded, 1)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(cost_of_flow(row.source), row.cost);
  }
}

// `f` breaks two of its three limits and gets an error for each; its single hop is within 3. `g`
// limits hops alone, so its unbounded requests pass. `h` sits exactly at 100 on both limits, which
// is allowed.
TEST(FanOut, BudgetsOnAnUnboundedFanOut) {
  Optimized result = optimized(
      "flow f(ids: Int[]) budget(requests: 10, parallel: 5, hops: 3) {\n"
      "  fetch Api /u/{i} for i in ids -> u\n  log u\n}\n"
      "flow g(ids: Int[]) budget(hops: 1) { fetch Api /u/{i} for i in ids -> u  log u }\n"
      "flow h(ids: Int[]) budget(requests: 100, parallel: 100) {\n"
      "  fetch Api /u/{i} for i in ids max 100 -> u\n  log u\n}\n");
  std::vector<syntax::Diagnostic> errors =
      analyze_costs(result.program.flows, result.program.servers);
  // Fatal on a mismatch, because the next check indexes `errors[0]`.
  ASSERT_EQ(messages(errors),
            (std::vector<std::string>{
                "flow `f` can issue an unbounded number of requests, over its budget of 10",
                "flow `f` fans out to an unbounded number of concurrent requests, over its budget "
                "of 5"}));
  EXPECT_EQ(*errors[0].help,
            "bound the fan-out with `max N` (`for id in ids max 100`); a longer list then fails "
            "before any request is sent");
}

// One fan-out without `max` makes its wave and the totals of main unbounded, although the other
// two are capped at 100 and 3. Hops stay at 2: the fetch of the ids, then everything that reads
// them. The section of `load` shows the cost of a single run, not of the 3 that main may start.
TEST(FanOut, ExplainAndGraphShowTheForm) {
  Optimized result = optimized(
      "fetch Api /ids -> ids\n"
      "fetch Api /users/{id} for id in ids max 100 -> users\n"
      "fetch Api /posts/{p} for p in ids -> posts\n"
      "load(id) for id in ids max 3 -> loaded\n"
      "log [users, posts, loaded]\n"
      "flow load(id: Int) { fetch Api /x/{id} -> x  return x }\n");
  EXPECT_EQ(explain_report(result.program),
            "execution plan (inferred parallelism + request cost)\n" + std::string(52, '=') +
                "\n"
                "\nmain:  [unbounded requests, unbounded in parallel, 2 hops deep]\n"
                "  wave 1:\n"
                "    • fetch Api /ids -> ids\n"
                "  wave 2:  ‖ unbounded requests in parallel\n"
                "    • fetch Api /users/{..} for each id, ≤ 100 -> users\n"
                "    • fetch Api /posts/{..} for each p, unbounded -> posts\n"
                "    • call load(..) for each id, ≤ 3 -> loaded\n"
                "  wave 3:\n"
                "    • log\n"
                "\nflow load(id):  [≤ 1 request, up to 1 in parallel, 1 hop deep]\n"
                "  wave 1:\n"
                "    • fetch Api /x/{..} -> x\n"
                "  wave 2:\n"
                "    • return\n");
  // Looks for one node instead of comparing the whole graph, and prints the graph when the node is
  // missing. The label must match the wording in the explain report; `peripheries=2` draws a
  // double outline.
  std::string graph = plan_graph(result.program);
  EXPECT_NE(graph.find("[label=\"fetch Api /users/{..} for each id, ≤ 100 -> users\", "
                       "shape=box, style=bold, peripheries=2]"),
            std::string::npos)
      << graph;
}

}  // namespace
}  // namespace quarn::analysis
