// Plan building: operations, reads, dependencies, nested arm plans, the planned records of
// flows, tests and servers, and that plans keep what they hold alive.
#include "analysis/plan.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>

#include "analysis/analysis_test_support.h"
#include "syntax/printer.h"

namespace quarn::analysis {
namespace {

using namespace testing;

// Checks plans as the planner leaves them, as dumped text or member by member. The text shows for
// each operation the names it reads (`r`), the operations it depends on (`d`) and those it only
// has to follow (`o`). Other tests compare blocks planned together with the same blocks planned
// alone, and follow the lifetime of the syntax tree that plans point into. `planned` yields plans
// without waves, while `optimized` adds them and rewrites operations.
TEST(Plan, OperationsReadsAndDependencies) {
  struct Row {
    const char* name;
    const char* script;
    // `d[..]` has two sources: the operation that bound a name being read, and, for an effect, the
    // effect before it. In `2 return r[a] d[0,1]`, operation 0 binds `a` and operation 1 is the
    // preceding assert.
    const char* ops;
  };
  // Reads are the free names, shown in alphabetical order rather than as written: `f(a, b.c)`
  // gives `r[a,b,f]`, where `.c` adds nothing because only the root of a field access is a name.
  // Names bound by a lambda, a pattern or a block arm are taken out, so in the statement match
  // `v`, `e` and `y` vanish while `w`, `z` and `t` remain.
  const Row rows[] = {
      {"data dependency", "fetch Api /a -> a  fetch Api /b/{a.id} -> b",
       "0 fetch->a r[] d[]; 1 fetch->b r[a] d[0]"},
      {"independent gets", "fetch Api /a -> a  fetch Api /b -> b",
       "0 fetch->a r[] d[]; 1 fetch->b r[] d[]"},
      {"effect order without data", "log \"x\"  log \"y\"", "0 log r[] d[]; 1 log r[] d[0]"},
      {"post between logs", "log 1  fetch POST Api /a body { n: 1 }  log 2",
       "0 log r[] d[]; 1 fetch r[] d[0]; 2 log r[] d[1]"},
      {"parallel braces add nothing", "parallel { fetch Api /a -> a  fetch Api /b -> b } log a",
       "0 fetch->a r[] d[]; 1 fetch->b r[] d[]; 2 log r[a] d[0]"},
      {"rebinding", "let x = 1  let x = x + 1  log x",
       "0 let->x r[] d[]; 1 let->x r[x] d[0]; 2 log r[x] d[1]"},
      {"lambda parameter is not read",
       "fetch Api /users | filter(x => x.age > min) | sort(by: .name) -> u",
       "0 fetch->u r[min] d[]"},
      {"every fetch part is read",
       "fetch Api /u/{a}/{b.c} body [d, ...e] params { p: f, q: \"{g}\" } | map(h) | "
       "sort(by: i) | limit(j) | skip(k) | unique(by: l) | sum(by: m) -> n",
       "0 fetch->n r[a,b,d,e,f,g,h,i,j,k,l,m] d[]"},
      {"literals env and implicit fields read nothing",
       "let v = [1, 2.5, true, null, 2s, \"t\", $HOME, .name, { k: -w }, not z]",
       "0 let->v r[w,z] d[]"},
      {"calls read callee and arguments", "f(a, b.c) -> r  g()",
       "0 expr->r r[a,b,f] d[]; 1 expr r[g] d[0]"},
      {"using mock adds no operation", "using mock M  fetch Api /a -> a", "0 fetch->a r[] d[]"},
      {"unbound names give no dependency", "log outer  return outer",
       "0 log r[outer] d[]; 1 return r[outer] d[0]"},
      {"statement match reads scrutinee and arms minus bound names",
       "fetch Api /r -> r  match r { Ok(v) => v.x + w, Err(e) => { let y = e  log y  log z } "
       "NotFound => wait(t) then retry }",
       "0 fetch->r r[] d[]; 1 match r[r,t,w,z] d[0]"},
      {"match in a let is an expression",
       "let m = match q { Some(s) => s, _ => { let k = 1  return k + j } }", "0 let->m r[j,q] d[]"},
      {"a block arm subtracts names bound anywhere in it",
       "match r { _ => { log late  let late = 1 } }", "0 match r[r] d[]"},
      {"assert and return are effects", "let a = 1  assert a == 1  return a",
       "0 let->a r[] d[]; 1 assert r[a] d[0]; 2 return r[a] d[0,1]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Operations inside an arm do not appear in this dump; they show only through the names that
    // the match reads.
    EXPECT_EQ(dump_ops(planned(row.script).main), row.ops);
  }
}

// Rebinding a name that earlier operations read or bound orders the new binder after them,
// without making them needed.
TEST(Plan, RebindingOrdersAfterReadersAndWriters) {
  struct Row {
    const char* name;
    const char* script;
    const char* ops;
  };
  // In the first row the second `let x` gets `o[0,1]`, for the earlier binder and the log that
  // read its value. The last log has `d[1,2]`, 1 as the effect before it and 2 as the newest
  // binder of `x`. A match counts as a writer of the names its arms bind, by pattern or by let.
  // With `retry` it also writes its scrutinee, so the later `let a` follows the match, `o[1]`.
  const Row rows[] = {
      {"let after a reader", "let x = 1  log x  let x = 2  log x",
       "0 let->x r[] d[]; 1 log r[x] d[0]; 2 let->x r[] d[] o[0,1]; 3 log r[x] d[1,2]"},
      {"fetch after a reader of an outer name", "log x  fetch Api /a -> x",
       "0 log r[x] d[]; 1 fetch->x r[] d[] o[0]"},
      {"binder after a match that writes the name",
       "match r { Ok(u) => u, _ => { let t = 1 } }  let u = 2  let t = 3",
       "0 match r[r] d[]; 1 let->u r[] d[] o[0]; 2 let->t r[] d[] o[0]"},
      {"retry rewrites the scrutinee", "fetch Api /a -> a  match a { _ => retry }  let a = 1",
       "0 fetch->a r[] d[]; 1 match r[a] d[0]; 2 let->a r[] d[] o[1]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(dump_ops(planned(row.script).main), row.ops);
  }
}

// The plan and optimize passes reuse their working storage from one block to the next: a block
// planned after others, whose names, binders and lengths differ, must come out exactly as it does
// alone, operations, order and waves alike.
TEST(Plan, BlocksPlannedTogetherAsAlone) {
  // The flows reuse `x` and `y` in different roles on purpose. Flow `c` logs `x` before binding
  // it, so a binder of `x` left over from `a` or `b` would show up as a false dependency.
  const std::string blocks[] = {
      // many names: the name tables outgrow their scanned lists
      "flow a() { let a1 = 1  let a2 = a1  let a3 = a2  let a4 = a3  let a5 = a4  let a6 = a5\n"
      "  let a7 = a6  let a8 = a7  let a9 = a8  let b1 = a9  let b2 = b1  let b3 = b2\n"
      "  let b4 = b3  let b5 = b4  let b6 = b5  let b7 = b6  let b8 = b7  let x = b8  log x }",
      "flow b() { let x = 1  log [x, y]  match x { Ok(v) => { let x = v  log x }, _ => retry }\n"
      "  fetch Api /p/{x} -> p  log p  let y = x }",
      "flow c() { log x  let x = 3  log y  parallel { f(x)  g(y) }  let y = [x].map(v => v) }",
      // a rewritten operation reads a name the planner did not know it reads
      "flow d() { fetch Api /q -> q  fetch Api /q -> r  log r  let q = 1  log q }",
  };
  std::string program;
  for (const std::string& block : blocks) {
    program += block + "\n";
  }
  const Optimized together = optimized(program);
  // The loop and the last check index the flows by block position, so the counts have to agree.
  ASSERT_EQ(together.program.flows.size(), std::size(blocks));
  for (std::size_t i = 0; i < std::size(blocks); ++i) {
    SCOPED_TRACE(blocks[i]);
    // Planned alone, the block is the only flow, hence index 0 on this side of each comparison.
    const Optimized alone = optimized(blocks[i]);
    const ExecutionPlan& plan = together.program.flows[i].plan;
    EXPECT_EQ(dump_ops(plan), dump_ops(alone.program.flows[0].plan));
    EXPECT_EQ(dump_waves(plan), dump_waves(alone.program.flows[0].plan));
    // Compares the plans before optimization too, so that a difference can be pinned on the pass
    // that caused it.
    EXPECT_EQ(dump_ops(planned(program).flows[i].plan), dump_ops(planned(blocks[i]).flows[0].plan));
  }
  // Once `r` reuses `q`, rebinding `q` must wait for it as well.
  EXPECT_EQ(dump_ops(together.program.flows[3].plan),
            "0 fetch->q r[] d[]; 1 let->r r[q] d[0]; 2 log r[r] d[1]; 3 let->q r[] d[] o[0,1]; "
            "4 log r[q] d[2,3]");
}

TEST(Plan, PayloadsAndFlags) {
  ProgramPlans plans = planned(
      "fetch POST Api /u/{id} body { n: 1 } params { p: 2 } | count() -> c: Result<Int, E>\n"
      "fetch Api /v -> v: Result\n"
      "match c { Ok(n) => n, Err(e) => { log e }, _ => wait(1s) then retry }\n");
  const ExecutionPlan& plan = plans.main;
  ASSERT_EQ(plan.ops.size(), 3u);
  const auto& post = *plan.ops[0].kind.fetch();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.endpoint, "Api");
  EXPECT_EQ(syntax::print_path(post.path), "/u/{id}");
  ASSERT_TRUE(post.body.has_value());
  EXPECT_EQ(syntax::print_expr(*post.body), "{ n: 1 }");
  ASSERT_EQ(post.params.size(), 1u);
  EXPECT_EQ(post.pipeline.size(), 1u);
  EXPECT_EQ(syntax::print_type(*post.bind_type), "Result<Int, E>");
  EXPECT_TRUE(post.result_typed);
  // A post is an effect and takes part in the effect order; the get below is not and does not.
  EXPECT_TRUE(plan.ops[0].effect);
  // The planner marks nothing dead in these scripts, even a get that nobody reads. Liveness is
  // settled by the optimizer.
  EXPECT_TRUE(plan.ops[0].live);
  // Only a generic named Result marks the binding as a result.
  EXPECT_FALSE(plan.ops[1].kind.fetch()->result_typed);
  EXPECT_FALSE(plan.ops[1].effect);

  const auto& match = *plan.ops[2].kind.match();
  EXPECT_EQ(syntax::print_expr(match.scrutinee), "c");
  ASSERT_EQ(match.arms.size(), 3u);
  EXPECT_EQ(syntax::print_pattern(match.arms[0].pattern), "Ok(n)");
  // The three arms cover the three kinds of body: a plain expression, a block with its own plan,
  // and a retry with the steps that come before it.
  EXPECT_TRUE(std::holds_alternative<PlanArm::ExprBody>(match.arms[0].body));
  const auto& block = std::get<PlanArm::BlockBody>(match.arms[1].body);
  // `e` is bound by the arm's pattern, not by an operation of this plan, so it is read without
  // giving a dependency.
  EXPECT_EQ(dump_ops(*block.plan), "0 log r[e] d[]");
  // Waves come from the optimizer, so a fresh plan has none, neither here in the arm nor at the
  // top.
  EXPECT_TRUE(block.plan->waves.empty());
  EXPECT_EQ(std::get<PlanArm::Retry>(match.arms[2].body).steps.size(), 1u);
  EXPECT_TRUE(plan.waves.empty());
}

// A plan owns copies: it stays intact after the program is gone and copies deeply.
TEST(Plan, OwnsItsNodes) {
  // Declared outside the inner scope so that it outlives the parse result; from there on, every
  // access relies on what the plan itself keeps.
  ExecutionPlan plan;
  {
    syntax::ParseResult parsed =
        syntax::parse("match r { Ok(v) => { fetch Api /x/{v.id} | filter(.on) -> w  log w } }");
    plan = build_plans(parsed.program).main;
  }
  ExecutionPlan copy = plan;
  // Clearing the source shows that the copy does not lean on it, not even for the plan nested in
  // the arm.
  plan = ExecutionPlan{};
  const auto& match = *copy.ops[0].kind.match();
  const ExecutionPlan& arm = *std::get<PlanArm::BlockBody>(match.arms[0].body).plan;
  const auto& fetch = *arm.ops[0].kind.fetch();
  EXPECT_EQ(syntax::print_path(fetch.path), "/x/{v.id}");
  EXPECT_EQ(syntax::print_op(fetch.pipeline[0]), "filter(.on)");
  EXPECT_EQ(dump_ops(arm), "0 fetch->w r[v] d[]; 1 log r[w] d[0]");
}

// Plans point into the tree they were built from instead of copying it, copies of a plan point
// there too, and the tree lives exactly as long as some plan needs it.
TEST(Plan, SharesTheTreesNodes) {
  syntax::ParseResult parsed = syntax::parse(
      "fetch Api /x/{v} | filter(.on) -> w\n"
      "match w { Ok(v) => { log v }, _ => retry }");
  auto tree = std::make_shared<const syntax::Program>(std::move(parsed.program));
  // A weak pointer shows when the tree is freed without keeping it alive.
  std::weak_ptr<const syntax::Program> watch = tree;
  ProgramPlans plans = build_plans(tree);

  const auto& first = std::get<syntax::Stmt>(tree->items[0].node);
  const syntax::FetchStmt& written = *std::get<syntax::Stmt::Fetch>(first.node);
  const auto& fetch = *plans.main.ops[0].kind.fetch();
  // Compares addresses, because equal text would not tell a shared node from a copied one.
  EXPECT_EQ(&fetch.path.get(), &written.path);
  EXPECT_EQ(&fetch.pipeline.get(), &written.pipeline);
  EXPECT_FALSE(fetch.body);
  const auto& second = std::get<syntax::Stmt>(tree->items[1].node);
  const auto& match_stmt = std::get<syntax::Stmt::ExprStmt>(second.node);
  const auto& written_match = std::get<syntax::Expr::MatchExpr>(match_stmt.expr.node);
  const auto& match = *plans.main.ops[1].kind.match();
  EXPECT_EQ(&match.scrutinee.get(), &*written_match.scrutinee);
  EXPECT_EQ(&match.arms[0].pattern.get(), &written_match.arms[0].pattern);
  const ExecutionPlan& arm = *std::get<PlanArm::BlockBody>(match.arms[0].body).plan;
  const auto& log = std::get<OpKind::Log>(arm.ops[0].kind.node);
  const auto& written_arm = std::get<syntax::ArmBody::BlockBody>(written_match.arms[0].body.node);
  // Sharing reaches into nested plans as well: the log in the arm points at the expression in the
  // original block.
  EXPECT_EQ(&log.expr.get(), &std::get<syntax::Stmt::Log>(written_arm.block.stmts[0].node).value);

  ExecutionPlan copy = plans.main;
  EXPECT_EQ(&copy.ops[0].kind.fetch()->path.get(), &written.path);
  tree.reset();
  // With `tree` reset and the plans cleared, `copy` is the only owner left. The references
  // `fetch`, `match`, `arm` and `log` point into the cleared plans and must not be used after
  // this.
  plans = ProgramPlans{};
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(syntax::print_op(copy.ops[0].kind.fetch()->pipeline[0]), "filter(.on)");
  // The names an operation reads are the tree's, which the plan keeps even when a pass has
  // replaced every node its operations shared.
  for (PlanOp& op : copy.ops) {
    // The new node is not part of the tree, so after the loop the operations of `copy` no longer
    // share any node with it.
    op.kind.node = OpKind::Let{Shared<syntax::Expr>::make({syntax::Expr::Var{"z"}, op.span}), {}};
  }
  EXPECT_FALSE(watch.expired());
  // The names still match the original operations, `v` from the path and `w` from the scrutinee,
  // not the `z` of the new nodes. The `v` logged in the arm is bound by the pattern and so is not
  // read by the match.
  EXPECT_EQ(join_names(copy.ops[0].reads) + ";" + join_names(copy.ops[1].reads), "v;w");
  copy = ExecutionPlan{};
  EXPECT_TRUE(watch.expired());
}

TEST(Plan, BuildsEveryDeclaredBlock) {
  ProgramPlans plans = planned(R"(
    log 1
    endpoint Api { base: "http://x" }
    flow load(id: Int, name: String) budget(requests: 3, hops: 2) { return id }
    log 2
    type T { a: Int }
    mock M { GET /x -> { a: 1 } }
    test "loads \"it\"" { using mock M  parallel { using mock N }  using mock O  log 1 }
    server Backend {
      base: "http://{host}/v1" port: 99999
      route GET /users/{id}/posts/{p.q} budget(parallel: 1) -> id
      port: 0
      route post / -> 1
    }
    server Other { base: x  base: "b"  base: y  port: "80" }
    flow none() { }
    log 3
  )");
  // The top-level logs form one plan although declarations stand between them.
  EXPECT_EQ(plans.main.ops.size(), 3u);
  ASSERT_EQ(plans.flows.size(), 2u);
  EXPECT_EQ(plans.flows[0].name, "load");
  EXPECT_EQ(join_names(plans.flows[0].params), "id,name");
  ASSERT_TRUE(plans.flows[0].budget.has_value());
  EXPECT_EQ(plans.flows[0].budget->requests, 3u);
  // A limit that is not written stays empty instead of becoming zero, so it can be told apart from
  // a written value.
  EXPECT_FALSE(plans.flows[0].budget->parallel.has_value());
  EXPECT_EQ(plans.flows[0].plan.ops.size(), 1u);
  EXPECT_FALSE(plans.flows[1].budget.has_value());

  ASSERT_EQ(plans.tests.size(), 1u);
  // Escapes are not decoded: the name keeps its backslashes as they stand in the script.
  EXPECT_EQ(plans.tests[0].name, "loads \\\"it\\\"");
  EXPECT_EQ(join_names(plans.tests[0].mocks), "M,O");  // only statements directly in the body
  // `using mock` yields no operation, not even inside `parallel`, so only the log counts.
  EXPECT_EQ(plans.tests[0].plan.ops.size(), 1u);

  ASSERT_EQ(plans.servers.size(), 2u);
  const PlannedServer& backend = plans.servers[0];
  EXPECT_EQ(backend.name, "Backend");
  EXPECT_EQ(backend.base, "http:///v1");  // interpolated parts are skipped
  EXPECT_EQ(backend.port, 1);             // 99999 clamps to 65535, the later 0 to 1
  ASSERT_EQ(backend.routes.size(), 2u);
  EXPECT_EQ(backend.routes[0].method, "GET");
  EXPECT_EQ(route_path_text(backend.routes[0].path), "/users/{..}/posts/{..}");
  // Only a plain name in braces becomes a parameter. `{p.q}` shows as `{..}` in the path text but
  // binds nothing.
  EXPECT_EQ(join_names(backend.routes[0].path_params), "id");
  EXPECT_EQ(backend.routes[0].budget->parallel, 1u);
  // A route written as `-> id` is planned as a return. Its `id` comes from the path, not from an
  // operation, so `d` is empty.
  EXPECT_EQ(dump_ops(backend.routes[0].plan), "0 return r[id] d[]");
  // The method keeps the case in which it was written.
  EXPECT_EQ(backend.routes[1].method, "post");
  EXPECT_EQ(route_path_text(backend.routes[1].path), "/");
  EXPECT_EQ(plans.servers[1].base, "b");  // settings that are not literals are ignored
  // `"80"` is a string, not a number, so the port stays unset.
  EXPECT_FALSE(plans.servers[1].port.has_value());
}

TEST(Plan, EmptyProgramHasEmptyPlans) {
  ProgramPlans plans = planned("");
  // The main plan is there even for an empty script, whereas the lists get an entry only for a
  // declaration.
  EXPECT_TRUE(plans.main.ops.empty());
  EXPECT_TRUE(plans.flows.empty() && plans.tests.empty() && plans.servers.empty());
}

}  // namespace
}  // namespace quarn::analysis
