// The test runner: per-test mocks, fresh environments and transports, filtering, concurrency
// and declaration order of the report.
#include "runtime/eval/test_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "run_support.h"
#include "runtime/eval/value_json.h"

namespace quarn::runtime {
namespace {

using test::compile_or_fail;
using test::ScriptedTransport;

// "PASS name" or "FAIL name: message" per outcome.
std::vector<std::string> summary(const std::vector<TestOutcome>& outcomes) {
  std::vector<std::string> lines;
  for (const TestOutcome& outcome : outcomes) {
    lines.push_back(outcome.passed ? "PASS " + outcome.name
                                   : "FAIL " + outcome.name + ": " + outcome.message);
  }
  return lines;
}

// The mock answers with "mocked" and the transport with "live", so each assertion tells which of
// them served the request. The descriptions matter as well: the filters below rely on "mock" and
// "live" each occurring in exactly one of them.
constexpr const char* kProgram = R"(
endpoint api { base: "http://127.0.0.1:9" }
mock api { GET /users/{id} -> { id: 7, name: "mocked" } }
fetch api /users/1 -> never_run
test "uses the mock" {
  using mock api
  fetch api /users/7 -> u
  assert u.name == "mocked"
}
test "goes live" {
  fetch api /users/7 -> u
  assert u.name == "live"
}
test "sees no variable of another test" {
  let x = 1
  assert x == 2
}
)";

// A transport answering every request with the user "live" after `delay`.
std::shared_ptr<LiveTransport> live_users(std::chrono::milliseconds delay) {
  // The delay is captured by value because the transport keeps this function after live_users has
  // returned.
  return std::make_shared<ScriptedTransport>([delay](const std::string&) {
    return ScriptedTransport::Reply{
        HttpOutcome::ok(value_from_json(R"({"id":7,"name":"live"})").value()), delay};
  });
}

TEST(TestRunnerTest, EachTestHasItsOwnMocksEnvironmentAndTransport) {
  int transports = 0;
  TestRunOptions options;
  options.make_transport = [&] {
    ++transports;
    return live_users(std::chrono::milliseconds(0));
  };
  // Each end is announced once, as it happens (a progress display counts them).
  std::size_t announced = 0;
  // Captured by reference, like the transport counter, so both locals have to outlive the
  // run_tests call.
  options.on_finished = [&](const TestOutcome&) { ++announced; };
  const analysis::CheckedProgram program = compile_or_fail(kProgram);
  EXPECT_EQ(count_selected_tests(program, options), 3u);
  Result<std::vector<TestOutcome>> outcomes = run_tests(program, options);
  ASSERT_TRUE(outcomes.ok());
  EXPECT_EQ(announced, 3u);
  EXPECT_EQ(summary(outcomes.value()),
            (std::vector<std::string>{"PASS uses the mock", "PASS goes live",
                                      "FAIL sees no variable of another test: assertion "
                                      "failed: x == 2 (left: 1, right: 2)"}));
  // One transport is made per test, even for the mocked one and for the one that sends no request.
  EXPECT_EQ(transports, 3);
}

TEST(TestRunnerTest, FilterSelectsByDescription) {
  TestRunOptions options;
  options.name_filter = "mock";
  Result<std::vector<TestOutcome>> outcomes = run_tests(compile_or_fail(kProgram), options);
  ASSERT_TRUE(outcomes.ok());
  EXPECT_EQ(summary(outcomes.value()), (std::vector<std::string>{"PASS uses the mock"}));

  // A filter that matches nothing gives a successful, empty result and not a failure.
  options.name_filter = "nothing like it";
  EXPECT_TRUE(run_tests(compile_or_fail(kProgram), options).value().empty());
}

TEST(TestRunnerTest, WithoutATransportLiveTestsFail) {
  TestRunOptions options;
  // Selects the one test that needs the network, while make_transport stays unset. The run as a
  // whole still succeeds, since a failing test is an outcome and not an error of the runner.
  options.name_filter = "live";
  Result<std::vector<TestOutcome>> outcomes = run_tests(compile_or_fail(kProgram), options);
  ASSERT_TRUE(outcomes.ok());
  ASSERT_EQ(outcomes.value().size(), 1u);
  EXPECT_EQ(outcomes.value()[0].message, kNoLiveTransportMessage);
}

TEST(TestRunnerTest, TestsRunConcurrentlyAndReportInDeclarationOrder) {
  // Four tests, each waiting 150 ms for its response: together well under the 600 ms they
  // would take one after another. The slowest is declared first and still reported first.
  std::string source = "endpoint api { base: \"http://127.0.0.1:9\" }\n";
  for (int i = 0; i < 4; ++i) {
    source += "test \"t" + std::to_string(i) + "\" {\n  fetch api /users/" + std::to_string(i) +
              " -> u\n  assert u.name == \"live\"\n}\n";
  }
  int made = 0;
  TestRunOptions options;
  options.make_transport = [&] {
    // The first transport made gets 200 ms and the other three 150 ms. That the slow one belongs
    // to t0 depends on transports being made in declaration order, which the duration check at the
    // end confirms.
    return live_users(std::chrono::milliseconds(made++ == 0 ? 200 : 150));
  };
  const auto start = std::chrono::steady_clock::now();
  Result<std::vector<TestOutcome>> outcomes = run_tests(compile_or_fail(source), options);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(outcomes.ok());
  EXPECT_EQ(summary(outcomes.value()),
            (std::vector<std::string>{"PASS t0", "PASS t1", "PASS t2", "PASS t3"}));
  // One after another, the waits would add up to 200 + 3 * 150 = 650 ms; together they take about
  // 200 ms. The bound lies between the two, leaving room for a slow machine.
  EXPECT_LT(elapsed, std::chrono::milliseconds(450));
  EXPECT_GE(outcomes.value()[0].duration, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace quarn::runtime
