// The test runner: runs the `test` declarations of a program. Each test gets a run
// context of its own (its `using mock` names as the mocked-endpoint set, a fresh client from
// the transport factory, the shared run mode) and a fresh environment; all selected tests run
// concurrently on one event loop, since they share nothing, and are reported in declaration
// order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/net/live_transport.h"
#include "runtime/record/recording.h"
#include "runtime/run.h"
#include "support/result.h"

namespace quarn::runtime {

struct TestOutcome {
  std::string name;  // the test's description
  bool passed = false;
  std::string message;                   // the failure message of a failed test, else empty
  std::chrono::nanoseconds duration{0};  // from the test's start to its end
};

struct TestRunOptions {
  RunMode mode;             // shared by every test; Live unless the caller replays
  std::string name_filter;  // only tests whose description contains it; empty: every test
  // Makes the transport of one test; null or returning null: tests have no network.
  std::function<std::shared_ptr<LiveTransport>()> make_transport;
  // Called on the loop's thread as each test ends, in the order they end; may be empty.
  std::function<void(const TestOutcome&)> on_finished;
};

// How many tests of `program` `options` selects.
std::size_t count_selected_tests(const RunnableProgram& program, const TestRunOptions& options);

// Runs the selected tests of `program` and reports each, in declaration order. Fails only when
// no event loop can be created.
Result<std::vector<TestOutcome>> run_tests(const RunnableProgram& program,
                                           const TestRunOptions& options);

}  // namespace quarn::runtime
