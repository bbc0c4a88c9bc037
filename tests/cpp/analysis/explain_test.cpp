// The explain report, compared as whole texts.
#include "analysis/explain.h"

#include <gtest/gtest.h>

#include "analysis/analysis_test_support.h"
#include "analysis/cost.h"

namespace quarn::analysis {
namespace {

using namespace testing;

// Ends right after the underline with no blank line, because each section starts with its own
// newline. A program with nothing to show is therefore exactly this text.
const char* const kHeader =
    "execution plan (inferred parallelism + request cost)\n"
    "====================================================\n";

// Explains the plans after optimization, so costs and operations reflect removed work: two
// bindings of the same `fetch Api /a` in one flow count as one request, the second shown as `let
// -> y`.
std::string report(std::string_view source) {
  return explain_report(optimized(source).program);
}

// The two logs share no data yet take separate waves, since their order is kept. Interpolated path
// parts print as `{..}`, and the test section carries no cost summary, unlike main, the flow and
// the route.
TEST(Explain, WorkedExample) {
  const char* source = R"(
    endpoint Api { base: "https://api.example.com" }
    fetch Api /users -> users
    fetch Api /posts -> posts
    log users
    log posts
    flow load(id: Int) budget(requests: 3) {
      fetch Api /users/{id} -> u
      return u
    }
    server Backend {
      route GET /health -> { return "ok" }
    }
    test "loads a user" {
      fetch Api /users/1 -> u
      assert u.id == 1
    }
  )";
  EXPECT_EQ(report(source),
            std::string(kHeader) +
                "\n"
                "main:  [≤ 2 requests, up to 2 in parallel, 1 hop deep]\n"
                "  wave 1:  ‖ 2 requests in parallel\n"
                "    • fetch Api /users -> users\n"
                "    • fetch Api /posts -> posts\n"
                "  wave 2:\n"
                "    • log\n"
                "  wave 3:\n"
                "    • log\n"
                "\n"
                "flow load(id):  [≤ 1 request, up to 1 in parallel, 1 hop deep]  (budget: "
                "requests ≤ 3)\n"
                "  wave 1:\n"
                "    • fetch Api /users/{..} -> u\n"
                "  wave 2:\n"
                "    • return\n"
                "\n"
                "server Backend:\n"
                "  route GET /health:  [≤ 0 requests, up to 0 in parallel, 0 hops deep]\n"
                "    wave 1:\n"
                "      • return\n"
                "\n"
                "test \"loads a user\":\n"
                "  wave 1:\n"
                "    • fetch Api /users/1 -> u\n"
                "  wave 2:\n"
                "    • assert\n");
}

TEST(Explain, Sections) {
  struct Row {
    const char* name;
    const char* source;
    const char* body;  // the report after the header
  };
  // In the row with every other kind, wave 1 sends 3 requests and the POST in wave 3 sends 1,
  // giving 4 requests, 3 in parallel and 2 hops; `f` and `g` are not declared there and add
  // nothing. The parallel note needs more than one request in a wave, so a fetch beside a log has
  // none. An empty `budget()` prints no budget. Of the match arms, just the blocks get a nested
  // plan: `B => { }` prints as having no live operations and `_ => 0` prints nothing.
  const Row rows[] = {
      {"nothing to show", "endpoint Api { }  type T { a: Int }", ""},
      {"only an unused let", "let x = 1",
       "\nmain:  [≤ 0 requests, up to 0 in parallel, 0 hops deep]\n"
       "  (no live operations)\n"},
      {"fetch counts, methods and every other kind",
       "fetch Api /a -> a  fetch Api /b -> b  fetch Api /c -> c  log [a, b, c]\n"
       "fetch POST Api /users  let d = a  f(d) -> r  assert r  return r  g()\n",
       "\nmain:  [≤ 4 requests, up to 3 in parallel, 2 hops deep]\n"
       "  wave 1:  ‖ 3 requests in parallel\n"
       "    • fetch Api /a -> a\n"
       "    • fetch Api /b -> b\n"
       "    • fetch Api /c -> c\n"
       "  wave 2:\n"
       "    • log\n"
       "    • let -> d\n"
       "  wave 3:\n"
       "    • fetch POST Api /users\n"
       "  wave 4:\n"
       "    • expr -> r\n"
       "  wave 5:\n"
       "    • assert\n"
       "  wave 6:\n"
       "    • return\n"
       "  wave 7:\n"
       "    • expr\n"},
      {"one fetch beside a log has no parallel note", "fetch Api /a -> a  log 1  log a",
       "\nmain:  [≤ 1 request, up to 1 in parallel, 1 hop deep]\n"
       "  wave 1:\n"
       "    • fetch Api /a -> a\n"
       "    • log\n"
       "  wave 2:\n"
       "    • log\n"},
      {"flow budgets and parameters",
       "flow f(a: Int, b: Int) budget(parallel: 2, hops: 4) { }\n"
       "flow g() budget() { fetch Api /a -> x  fetch Api /a -> y  return y }\n",
       "\nflow f(a, b):  [≤ 0 requests, up to 0 in parallel, 0 hops deep]  "
       "(budget: parallel ≤ 2, hops ≤ 4)\n"
       "  (no live operations)\n"
       "\nflow g():  [≤ 1 request, up to 1 in parallel, 1 hop deep]\n"
       "  wave 1:\n"
       "    • fetch Api /a -> x\n"
       "  wave 2:\n"
       "    • let -> y\n"
       "  wave 3:\n"
       "    • return\n"},
      {"arm blocks nest two levels below their match",
       "server S {\n"
       "  route GET /r/{id} budget(requests: 9) -> {\n"
       "    match id { A => { fetch Api /x -> x  log x }, B => { }, _ => 0 } -> m\n"
       "  }\n"
       "  route PUT / -> 1\n"
       "}\n",
       "\nserver S:\n"
       "  route GET /r/{..}:  [≤ 1 request, up to 1 in parallel, 1 hop deep]  (budget: "
       "requests ≤ 9)\n"
       "    wave 1:\n"
       "      • match -> m\n"
       "        wave 1:\n"
       "          • fetch Api /x -> x\n"
       "        wave 2:\n"
       "          • log\n"
       "        (no live operations)\n"
       "  route PUT /:  [≤ 0 requests, up to 0 in parallel, 0 hops deep]\n"
       "    wave 1:\n"
       "      • return\n"},
      {"test names are quoted", "test \"a \\\"q\\\" \\\\ 'b'\" { }\ntest \"\t\u0001\u00e9\" { }",
       "\ntest \"a \\\\\\\"q\\\\\\\" \\\\\\\\ 'b'\":\n  (no live operations)\n"
       "\ntest \"\\t\\u{1}\u00e9\":\n  (no live operations)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(report(row.source), std::string(kHeader) + row.body);
  }
}

// A self-calling flow costs its body once where it is called (the stack cuts the inner call)
// and twice in its own section (it is not on the stack while its body is costed).
TEST(Explain, RecursiveFlowCosts) {
  // From main, `g()` costs its POST and the inner call adds 0, so 1 request. In its own section
  // the body's POST is followed by a call that costs 1 more, so 2 requests over 2 hops; they sit
  // in different waves, which keeps the parallel count at 1.
  EXPECT_EQ(report("g()\nflow g() { fetch POST Api /a  g() }"),
            std::string(kHeader) +
                "\nmain:  [≤ 1 request, up to 1 in parallel, 1 hop deep]\n"
                "  wave 1:\n"
                "    • expr\n"
                "\nflow g():  [≤ 2 requests, up to 1 in parallel, 2 hops deep]\n"
                "  wave 1:\n"
                "    • fetch POST Api /a\n"
                "  wave 2:\n"
                "    • expr\n");
}

// Nesting as deep as the parser allows goes through every pass: each statement-level match arm
// block is a plan of its own, printed two levels deeper than its match.
TEST(Explain, DeepestNestingStaysWithinTheStack) {
  // Builds `depth` matches, each inside the arm block of the one before, with one fetch per level.
  auto nested = [](int depth) {
    std::string source = "flow f() budget(requests: 1) {\n";
    for (int i = 0; i < depth; ++i) {
      source += "match x { _ => { fetch Api /a -> a  log a  ";
      // This inner match opens and closes within its own level, so the second loop has just the
      // arm block and the outer match to close. Being the value of a `let`, it is not a
      // statement-level match.
      source += "let v = match y { _ => { let w = 1 } } ";
    }
    for (int i = 0; i < depth; ++i) {
      source += "} }";
    }
    return source + "}\n";
  };
  // Steps down to the first depth that parses without diagnostics, so the parser's limit need not
  // be repeated here.
  int depth = 128;
  while (!syntax::parse(nested(depth)).diagnostics.empty()) {
    --depth;
  }
  // Keeps the test meaningful: should the parser start to refuse deep nesting, the loop would
  // settle on a shallow program that proves little about the stack.
  ASSERT_GT(depth, 100);
  Optimized result = optimized(nested(depth));
  // The same fetch at every level still counts once per level, so the total equals `depth`.
  EXPECT_EQ(messages(analyze_costs(result.program.flows, result.program.servers)),
            std::vector<std::string>{"flow `f` can issue up to " + std::to_string(depth) +
                                     " requests, over its budget of 1"});
  std::string text = explain_report(result.program);
  // Each level indents by 4 more: the flow's own wave is at 2 spaces, so at depth 1 the nested
  // wave is at 6 and its operations at 8. The newline before the second line pins that line's
  // indentation exactly, which a plain substring search would not do for the first.
  std::string innermost = std::string(2 + 4 * depth, ' ') + "wave 1:\n" +
                          std::string(4 + 4 * depth, ' ') + "\u2022 fetch Api /a -> a\n";
  EXPECT_NE(text.find(innermost), std::string::npos);
}

}  // namespace
}  // namespace quarn::analysis
