// The optimizer: deduplication, dead-request elimination, waves and nested plans.
#include "analysis/optimizer.h"

#include <gtest/gtest.h>

#include "analysis/analysis_test_support.h"
#include "syntax/printer.h"

namespace quarn::analysis {
namespace {

using namespace testing;

// Runs small scripts through the planner and the optimizer and compares the outcome as text.
// `optimized` returns the program with its warnings, and `dump_ops`, `dump_waves` and `messages`
// flatten it so that one string comparison covers a whole plan. In those strings `r[..]` lists the
// names an operation reads, `d[..]` the operations it depends on, `o[..]` those it must merely
// follow, and `dead` marks one that is left out of the waves. Further tests look at warning
// details, request keys, nested arm plans and the order in which blocks are optimized.
TEST(Optimizer, RewritesAndWaves) {
  struct Row {
    const char* name;
    const char* script;
    // Indexes count the operations in source order, and a rewritten duplicate keeps its index. In
    // `1 let->b r[a] d[0]` the second request has become a let that binds `b`, reads `a` and
    // depends on operation 0.
    const char* ops;
    // An operation lands one wave after the latest operation it has to wait for. `[0] [1,2] [3]`
    // puts 1 and 2 together because both wait only for 0. The string is empty when no operation is
    // live.
    const char* waves;
    // Compared as a whole list, so count and order matter too.
    std::vector<std::string> warnings;
  };
  // Reuse is set against near misses. `x - (y - z)` and `x - y - z` read the same three names, so
  // the list of reads alone could not tell those two requests apart; the structure of the
  // expression has to count. Two identical posts both run because each is an effect, and the
  // second waits for the first, hence `[0] [1]`.
  const Row rows[] = {
      {"duplicate get becomes a let",
       "fetch Api /users -> a  fetch Api /users -> b  log a  log b",
       "0 fetch->a r[] d[]; 1 let->b r[a] d[0]; 2 log r[a] d[0]; 3 log r[b] d[1,2]",
       "[0] [1,2] [3]",
       {"duplicate request `Api /users` reuses an identical earlier call"}},
      {"params order does not matter",
       "fetch Api /u params { a: 1, b: x } -> p  fetch Api /u params { b: x, a: 1 } -> q  log q",
       "0 fetch->p r[x] d[]; 1 let->q r[p] d[0]; 2 log r[q] d[1]",
       "[0] [1] [2]",
       {"duplicate request `Api /u` reuses an identical earlier call"}},
      {"a pipeline stage makes a different request",
       "fetch Api /u | limit(2) -> p  fetch Api /u | limit(3) -> q  log p  log q",
       "0 fetch->p r[] d[]; 1 fetch->q r[] d[]; 2 log r[p] d[0]; 3 log r[q] d[1,2]",
       "[0,1] [2] [3]",
       {}},
      {"path parameters compare by text",
       "fetch Api /u/{id} -> p  fetch Api /u/{id} -> q  fetch Api /u/{other} -> r  log p  "
       "log q  log r",
       "0 fetch->p r[id] d[]; 1 let->q r[p] d[0]; 2 fetch->r r[other] d[]; 3 log r[p] d[0]; "
       "4 log r[q] d[1,3]; 5 log r[r] d[2,4]",
       "[0,2] [1,3] [4] [5]",
       {"duplicate request `Api /u/{..}` reuses an identical earlier call"}},
      {"parameters that group differently are different requests",
       "fetch Api /u params { n: x - (y - z) } -> p  fetch Api /u params { n: x - y - z } -> q  "
       "log p  log q",
       "0 fetch->p r[x,y,z] d[]; 1 fetch->q r[x,y,z] d[]; 2 log r[p] d[0]; 3 log r[q] d[1,2]",
       "[0,1] [2] [3]",
       {}},
      {"gets that differ in a header or a body are different requests",
       "fetch Api /u headers { a: 1 } -> p  fetch Api /u headers { a: 2 } -> q  "
       "fetch Api /u body 1 -> r  fetch Api /u body 2 -> s  log [p, q, r, s]",
       "0 fetch->p r[] d[]; 1 fetch->q r[] d[]; 2 fetch->r r[] d[]; 3 fetch->s r[] d[]; "
       "4 log r[p,q,r,s] d[0,1,2,3]",
       "[0,1,2,3] [4]",
       {}},
      {"a header reads what it names, and a joined path part shows as {..}",
       "fetch Api /t -> t  fetch Api /files/{n}.json headers { \"X-T\": t } -> f  "
       "fetch Api /files/{n}.json headers { \"X-T\": t } -> g  log f  log g",
       "0 fetch->t r[] d[]; 1 fetch->f r[n,t] d[0]; 2 let->g r[f] d[1]; 3 log r[f] d[1]; "
       "4 log r[g] d[2,3]",
       "[0] [1] [2,3] [4]",
       {"duplicate request `Api /files/{..}.json` reuses an identical earlier call"}},
      {"identical posts both run",
       "fetch POST Api /u -> a  fetch POST Api /u -> b",
       "0 fetch->a r[] d[]; 1 fetch->b r[] d[0]",
       "[0] [1]",
       {}},
      {"unbound get is eliminated",
       "fetch Api /ping",
       "0 fetch r[] d[] dead",
       "",
       {"request `Api /ping` is never used and was eliminated"}},
      {"an unbound duplicate is dropped, not reused",
       "fetch Api /a -> a  fetch Api /a  log a",
       "0 fetch->a r[] d[]; 1 fetch r[] d[] dead; 2 log r[a] d[0]",
       "[0] [2]",
       {"request `Api /a` is never used and was eliminated"}},
      {"a request read only by a dead let",
       "fetch Api /users/{id} -> u  let name = u.name",
       "0 fetch->u r[id] d[] dead; 1 let->name r[u] d[0] dead",
       "",
       {"request `Api /users/{..}` is never used and was eliminated"}},
      {"reads decide liveness and effects keep their order",
       "fetch Api /a -> a  fetch Api /b -> b  fetch Api /c/{a.id} -> c  log c  log b",
       "0 fetch->a r[] d[]; 1 fetch->b r[] d[]; 2 fetch->c r[a] d[0]; 3 log r[c] d[2]; "
       "4 log r[b] d[1,3]",
       "[0,1] [2] [3] [4]",
       {}},
      {"only a let", "let x = 1", "0 let->x r[] d[] dead", "", {}},
      {"a duplicate whose variable nobody reads is dropped silently",
       "fetch Api /a -> a  fetch Api /a -> b  log a",
       "0 fetch->a r[] d[]; 1 let->b r[a] d[0] dead; 2 log r[a] d[0]",
       "[0] [2]",
       {"duplicate request `Api /a` reuses an identical earlier call"}},
      {"warnings: duplicates first, then dead requests",
       "fetch Api /x  fetch Api /a -> a  fetch Api /a -> b  log b",
       "0 fetch r[] d[] dead; 1 fetch->a r[] d[]; 2 let->b r[a] d[1]; 3 log r[b] d[2]",
       "[1] [2] [3]",
       {"duplicate request `Api /a` reuses an identical earlier call",
        "request `Api /x` is never used and was eliminated"}},
  };
  for (const Row& row : rows) {
    // All rows share the same checks, so the trace is what tells which row failed.
    SCOPED_TRACE(row.name);
    Optimized result = optimized(row.script);
    // Dead operations stay in the list, which keeps the indexes in `d[..]` and `o[..]` valid. Only
    // the waves skip them.
    EXPECT_EQ(dump_ops(result.program.main), row.ops);
    EXPECT_EQ(dump_waves(result.program.main), row.waves);
    EXPECT_EQ(messages(result.warnings), row.warnings);
  }
}

// Covers the parts of a warning that the message text does not show. The script gives four
// operations: the first request, its duplicate, the log, and a get that binds nothing and is
// therefore dead although it reads `b`.
TEST(Optimizer, WarningDetails) {
  Optimized result = optimized("fetch Api /a -> a\nfetch Api /a -> b\nlog b\nfetch Api /c/{b}");
  // Must stop the test on a mismatch, since the next lines index both warnings.
  ASSERT_EQ(result.warnings.size(), 2u);
  const syntax::Diagnostic& duplicate = result.warnings[0];
  EXPECT_EQ(duplicate.severity, syntax::Severity::Warning);
  // The span is that of the later call, operation 1, not of the request it reuses.
  EXPECT_EQ(duplicate.span, result.program.main.ops[1].span);
  EXPECT_FALSE(duplicate.help.has_value());
  EXPECT_EQ(duplicate.note,
            "request deduplication: the network is hit once; the second call is free");
  const syntax::Diagnostic& dead = result.warnings[1];
  EXPECT_EQ(dead.severity, syntax::Severity::Warning);
  EXPECT_EQ(dead.span, result.program.main.ops[3].span);
  EXPECT_FALSE(dead.help.has_value());
  EXPECT_EQ(dead.note, "dead-request elimination: 0 bytes were sent for it");
  // The rewritten operation is `let b = a`.
  const auto& let = std::get<OpKind::Let>(result.program.main.ops[1].kind.node);
  EXPECT_EQ(syntax::print_expr(let.expr), "a");
}

TEST(Optimizer, RequestKeys) {
  // Operation 0 is the let, so the two requests checked below are operations 1 and 2.
  ExecutionPlan plan =
      planned(
          "let z = 1  fetch Api /u/{z + 1}/v params { b: [1], a: \"x\" } | filter(.on) | "
          "sort(by: .n desc) -> r  fetch Api / -> s")
          .main;
  // Parameters enter the key ordered by name: `b` is written first, yet the key has `a="x"&b=[1]`,
  // which is why written order cannot prevent reuse. Reads and dependencies belong to the key as
  // well, so the same text resting on another binding of `z` gives a different key.
  EXPECT_EQ(request_key(*plan.ops[1].kind.fetch(), plan.ops[1]),
            "GET Api/u/{z + 1}/v?a=\"x\"&b=[1]|filter(.on)|sort(by: .n desc)#reads[z]#deps[0]");
  // The `?` and the empty brackets stay even when there is nothing to put in them.
  EXPECT_EQ(request_key(*plan.ops[2].kind.fetch(), plan.ops[2]), "GET Api?#reads[]#deps[]");
}

// A reuse must not change what the program computes.
TEST(Optimizer, RefusesUnsoundReuse) {
  struct Row {
    const char* name;
    const char* script;
    const char* ops;
    const char* waves;
  };
  // In the first row `a` is already 5 when the second request comes, so `let b = a` would give `b`
  // the number instead of the response. In the third row the same rebinding rules out `a`, and `c`
  // then reuses `b`. In the last row reuse is sound only because `o[0,1]` holds the new `a` back
  // until `let b = a` has read the old one.
  const Row rows[] = {
      {"earlier variable rebound in between",
       "fetch Api /u -> a  log a  let a = 5  fetch Api /u -> b  log a  log b",
       "0 fetch->a r[] d[]; 1 log r[a] d[0]; 2 let->a r[] d[] o[0,1]; 3 fetch->b r[] d[]; "
       "4 log r[a] d[1,2]; 5 log r[b] d[3,4]",
       "[0,3] [1] [2] [4] [5]"},
      {"different written types", "fetch Api /u -> a  fetch Api /u -> b: User  log a  log b",
       "0 fetch->a r[] d[]; 1 fetch->b r[] d[]; 2 log r[a] d[0]; 3 log r[b] d[1,2]",
       "[0,1] [2] [3]"},
      {"a refused candidate becomes the one reused",
       "fetch Api /u -> a  let a = 5  fetch Api /u -> b  fetch Api /u -> c  log c",
       "0 fetch->a r[] d[] dead; 1 let->a r[] d[] dead; 2 fetch->b r[] d[]; "
       "3 let->c r[b] d[2]; 4 log r[c] d[3]",
       "[2] [3] [4]"},
      {"the reused variable rebound later by a fetch of the same wave",
       "fetch Api /u -> a  fetch Api /u -> b  fetch Api /v -> a  log b  log a",
       "0 fetch->a r[] d[]; 1 let->b r[a] d[0]; 2 fetch->a r[] d[] o[0,1]; 3 log r[b] d[1]; "
       "4 log r[a] d[2,3]",
       "[0] [1] [2,3] [4]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Optimized result = optimized(row.script);
    EXPECT_EQ(dump_ops(result.program.main), row.ops);
    EXPECT_EQ(dump_waves(result.program.main), row.waves);
  }
}

// Waves never let a later binding overwrite a value before its readers ran, and dead operations
// impose no order.
TEST(Optimizer, RebindingWaves) {
  struct Row {
    const char* name;
    const char* script;
    const char* waves;
  };
  // In the second row operation 2 needs no data from operation 1, but 1 still reads the old `x`,
  // so 2 waits for wave `[1]` and then shares a wave with `log y`. In the third row nobody reads
  // `y`, so operations 0 and 1 are both dead and the first wave is `[2]`.
  const Row rows[] = {
      {"let rebound after a log", "let x = 1  log x  let x = 2  log x", "[0] [1] [2] [3]"},
      {"fetch rebinding a name a fetch reads",
       "fetch Api /a -> x  fetch Api /b/{x.id} -> y  fetch Api /c -> x  log y  log x",
       "[0] [1] [2,3] [4]"},
      {"a dead reader orders nothing", "let x = 1  let y = x  let x = 2  log x", "[2] [3]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(dump_waves(optimized(row.script).program.main), row.waves);
  }
}

// An arm's block is a plan of its own, with indexes starting at 0 and its own waves. The `retry`
// arm holds no block and so adds no warning.
TEST(Optimizer, NestedPlansAreOptimizedOnTheirOwn) {
  Optimized result = optimized(
      "fetch Api /r -> r  fetch Api /a -> a\n"
      "match r {\n"
      "  Ok(v) => { fetch Api /a -> b  fetch Api /a -> c  log c  fetch Api /d -> d }\n"
      "  Err(e) => { fetch Api /e }\n"
      "  _ => retry\n"
      "}\n"
      "log a  log d");
  // No warning concerns the outer requests: the match reads `r` and the last line reads `a`. The
  // warnings follow the order of the arms, and within the first arm the duplicate comes before the
  // dead request.
  EXPECT_EQ(messages(result.warnings),
            (std::vector<std::string>{"duplicate request `Api /a` reuses an identical earlier call",
                                      "request `Api /d` is never used and was eliminated",
                                      "request `Api /e` is never used and was eliminated"}));
  const ExecutionPlan& main = result.program.main;
  // The outer plan sees the match as the single operation 2, whatever its arms contain. Both logs
  // come after it, one by one.
  EXPECT_EQ(dump_waves(main), "[0,1] [2] [3] [4]");
  const auto& match = *main.ops[2].kind.match();
  const ExecutionPlan& arm = *std::get<PlanArm::BlockBody>(match.arms[0].body).plan;
  // The arm's request is not reused from outside it, and `d` read after the match is dead in it.
  EXPECT_EQ(dump_ops(arm),
            "0 fetch->b r[] d[]; 1 let->c r[b] d[0]; 2 log r[c] d[1]; 3 fetch->d r[] d[] dead");
  EXPECT_EQ(dump_waves(arm), "[0] [1] [2]");
}

TEST(Optimizer, OptimizesEveryBlockInOrder) {
  // Each block holds one get that nobody reads, so each yields one warning, and the path tells
  // which block it came from.
  Optimized result = optimized(R"(
    test "t" { fetch Api /t }
    flow f() { fetch Api /f }
    server S { route GET /x -> { fetch Api /r } }
    fetch Api /m
  )");
  // The order is main, flows, tests, then server routes, not that of the source: `fetch Api /m` is
  // written last but reported first.
  EXPECT_EQ(messages(result.warnings),
            (std::vector<std::string>{"request `Api /m` is never used and was eliminated",
                                      "request `Api /f` is never used and was eliminated",
                                      "request `Api /t` is never used and was eliminated",
                                      "request `Api /r` is never used and was eliminated"}));
}

}  // namespace
}  // namespace quarn::analysis
