// The run entries a host drives: a flow called with values, a single test, the watched drive
// that an exception from the watch aborts, and the host's variables and log sink, lent to a
// thread or carried by tagged tasks of runs that share one loop.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/run.h"
#include "runtime/run_host.h"
#include "runtime/run_support.h"

namespace quarn::runtime {
namespace {

using namespace std::chrono_literals;
using test::describe_outcome;

// Runs flows and tests of a compiled program directly, without its main body, and checks what
// reaches the caller and the host. prepare_run makes a shared RunContext, an entry callable turns
// that into a task, and drive_run or an EventLoop takes the task to an outcome that
// describe_outcome reduces to one line. Variables and the log sink come from outside the context,
// either through a RunHostScope on the thread or as the tag of a spawned task. Flows that fetch
// run with `api` mocked or with a scripted transport.
constexpr const char* kProgram = R"(endpoint api { base: "http://127.0.0.1:9" }
mock api { GET /users/{id} -> { id: 1, name: "Ann" } }
flow pair(a: Int, b: String) { return [a, b, $QUARN_RUN_ENTRY] }
flow greet(id: Int) {
  fetch api /users/{id} -> user
  log "hello {user.name}"
  return user.name
}
test "the mock answers" {
  using mock api
  fetch api /users/1 -> user
  assert user.name == "Ann"
}
test "a failing check" {
  using mock api
  fetch api /users/1 -> user
  assert user.name == "Bob"
}
)";

// No transport is passed on, so a caller whose flow or test fetches has to name `api` in the
// mocked set.
std::shared_ptr<const RunContext> context_for(MockedEndpoints mocked = {}) {
  return prepare_run(test::compile_or_fail(kProgram), RunMode{}, std::move(mocked));
}

std::shared_ptr<const VariableMap> variables(std::string value) {
  // The flow `pair` returns this variable as its third element, which makes the host that served a
  // run visible in its result.
  return std::make_shared<const VariableMap>(VariableMap{{"QUARN_RUN_ENTRY", std::move(value)}});
}

TEST(RunEntries, FlowsAndTestsRunOnValues) {
  struct Row {
    const char* name;
    std::function<Task<BlockOutcome>(std::shared_ptr<const RunContext>)> entry;
    MockedEndpoints mocked;
    std::string expected;
  };
  // Tests are picked by their position in the program, counted from 0, so adding a test above the
  // existing ones in kProgram shifts the numbers used here.
  const Row rows[] = {
      {"a flow with arguments",
       [](auto context) {
         return run_flow(context, "pair", {Value::Int{1}, make_string("x")});
       },
       {},
       "value [1,\"x\",\"lent\"]"},
      {"an unknown flow",
       [](auto context) { return run_flow(context, "nope", {}); },
       {},
       "fail no flow named `nope`"},
      {"a passing test", [](auto context) { return run_test(context, 0); }, {"api"}, "nothing"},
      {"a failing test",
       [](auto context) { return run_test(context, 1); },
       {"api"},
       "fail assertion failed: user.name == \"Bob\" (left: \"Ann\", right: \"Bob\")"},
  };
  RunHost host{variables("lent"), {}};
  // Declared after the host it points to, so it is destroyed first and the pointer stays valid for
  // as long as the scope exists.
  RunHostScope scope(&host);
  for (const Row& row : rows) {
    EXPECT_EQ(describe_outcome(drive_run(context_for(row.mocked), row.entry)), row.expected)
        << row.name;
  }
}

// The watch is called while the run waits; what it throws aborts the run and leaves the drive,
// the run's pending request discarded and its context dropped.
TEST(RunEntries, RunsOfOneProgramShareItsRecordsAndTablesAndOutliveIt) {
  // Held by pointer so that the program can be destroyed in the middle of the test. The extra User
  // type gives the record table an entry to look up afterwards.
  auto program = std::make_unique<RunnableProgram>(
      runnable_program(test::compile_or_fail("type User { id: Int }\n" + std::string(kProgram))));
  const lowered::RecordTable* records = &program->declarations->records;
  std::shared_ptr<const RunContext> first = prepare_run(*program, RunMode{}, {"api"});
  std::shared_ptr<const RunContext> second = prepare_run(*program, RunMode{}, {"api"});
  EXPECT_EQ(first->records.get(), records);
  EXPECT_EQ(second->records.get(), records);
  EXPECT_EQ(first->tables.get(), program->tables.get());
  EXPECT_EQ(second->tables.get(), program->tables.get());
  // From here on the contexts alone keep the records and tables alive; had they merely borrowed
  // them, the lookup and the run below would use freed memory.
  program.reset();
  ASSERT_TRUE(first->records->contains("User"));
  EXPECT_EQ(
      describe_outcome(drive_run(
          first,
          [](auto context) { return run_flow(std::move(context), "greet", {Value::Int{1}}); })),
      "value \"Ann\"");
}

TEST(RunEntries, AWatchThatThrowsAbortsTheRun) {
  // The answer takes 10 s, far beyond the 2 s bound checked below, so the test passes only if the
  // exception cuts the wait short.
  auto transport = std::make_shared<test::ScriptedTransport>([](const std::string&) {
    return test::ScriptedTransport::Reply{HttpOutcome::ok(make_string("late")), 10s};
  });
  // A weak pointer observes the context without keeping it alive, so its expiry proves that every
  // owner has let go.
  std::weak_ptr<const RunContext> dropped;
  auto entry = [&dropped](std::shared_ptr<const RunContext> context) {
    dropped = context;
    return run_flow(context, "greet", {Value::Int{1}});
  };
  int waits = 0;
  RunWatch watch{5ms, [&waits] {
                   if (++waits == 3) {
                     throw std::runtime_error("stop");
                   }
                 }};
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(drive_run(prepare_run(test::compile_or_fail(kProgram), RunMode{}, {}, transport),
                         entry, &watch),
               std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(waits, 3);
  EXPECT_TRUE(dropped.expired());
  // A request that ran to its end would also have logged "done api GET /users/1"; the lone "send"
  // shows it was dropped during its delay.
  EXPECT_EQ(transport->events, std::vector<std::string>{"send api GET /users/1"});
}

// Two runs on one loop, each spawned with its own host as tag, read their own variables and
// write to their own sinks however their tasks interleave; nothing leaks to the thread.
TEST(RunEntries, TaggedRunsCarryTheirHosts) {
  std::vector<std::string> lines_a, lines_b;
  RunHost host_a{variables("a"), [&lines_a](std::string_view line) { lines_a.emplace_back(line); }};
  RunHost host_b{variables("b"), [&lines_b](std::string_view line) { lines_b.emplace_back(line); }};
  // All three runs share this one context, so any difference between their variables or logs has
  // to come from the tags.
  auto context = context_for({"api"});
  EventLoop loop;
  // The coroutine reaches its captures through the lambda object, a temporary that lives until the
  // end of this full statement and thus until the loop has finished the task.
  auto outcomes = loop.run_until_complete([&]() -> Task<std::vector<std::string>> {
    std::vector<JoinHandle<BlockOutcome>> runs;
    runs.push_back(loop.spawn_tagged(run_flow(context, "greet", {Value::Int{1}}), &host_a));
    runs.push_back(
        loop.spawn_tagged(run_flow(context, "pair", {Value::Int{2}, make_string("y")}), &host_b));
    runs.push_back(
        loop.spawn_tagged(run_flow(context, "pair", {Value::Int{3}, make_string("z")}), &host_a));
    std::vector<std::string> described;
    // Awaiting in spawn order fixes the order of the results, whichever run finishes first.
    for (auto& run : runs) {
      described.push_back(describe_outcome((co_await run).value()));
    }
    co_return described;
  }());
  loop.shutdown();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"value \"Ann\"", "value [2,\"y\",\"b\"]",
                                                "value [3,\"z\",\"a\"]"}));
  // Only `greet` logs, and it ran once, under the first host, so the second host's sink must stay
  // empty.
  EXPECT_EQ(lines_a, std::vector<std::string>{"hello Ann"});
  EXPECT_TRUE(lines_b.empty());
  EXPECT_EQ(current_run_host(), nullptr);
}

}  // namespace
}  // namespace quarn::runtime
