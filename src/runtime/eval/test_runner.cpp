// Running the tests of a program concurrently on one event loop.
#include "runtime/eval/test_runner.h"

#include <exception>
#include <optional>
#include <utility>

#include "runtime/eval/executor.h"
#include "runtime/net/event_loop.h"
#include "runtime/run.h"

namespace quarn::runtime {
namespace {

using Clock = std::chrono::steady_clock;

// What one test's context needs of `program`: the tables, the records and mocks (all shared),
// and the test itself; not the main script or the other tests.
RunnableProgram program_for_test(const RunnableProgram& program, const RunTest& test) {
  RunnableProgram copy;
  copy.tests.push_back(test);
  copy.tables = program.tables;
  copy.declarations = program.declarations;
  return copy;
}

bool is_selected(const RunTest& test, const TestRunOptions& options) {
  return test.name.find(options.name_filter) != std::string::npos;
}

// Runs the one test of `context` with fresh variables and reports how it went.
Task<TestOutcome> run_one_test(std::shared_ptr<const RunContext> context,
                               std::function<void(const TestOutcome&)> on_finished) {
  const RunTest& test = context->tests.front();
  TestOutcome outcome;
  outcome.name = test.name;
  const Clock::time_point start = Clock::now();
  BlockVariables variables = block_variables(*test.plan);
  BlockOutcome block =
      co_await run_block(context, *test.plan, variables, context->mocked_endpoints);
  outcome.duration = Clock::now() - start;
  outcome.passed = block.ok();
  if (!block.ok()) {
    outcome.message = block.failure().message;
  }
  if (on_finished) {
    on_finished(outcome);
  }
  co_return outcome;
}

// Spawns every test's task before joining any, then joins them in declaration order.
Task<std::vector<TestOutcome>> run_all(std::vector<std::shared_ptr<const RunContext>> contexts,
                                       std::function<void(const TestOutcome&)> on_finished) {
  std::vector<JoinHandle<TestOutcome>> handles;
  handles.reserve(contexts.size());
  for (const auto& context : contexts) {
    handles.push_back(spawn(run_one_test(context, on_finished)));
  }
  std::vector<TestOutcome> outcomes;
  outcomes.reserve(contexts.size());
  for (std::size_t i = 0; i < handles.size(); ++i) {
    JoinResult<TestOutcome> joined = co_await handles[i];
    if (joined.ok()) {
      outcomes.push_back(std::move(joined.value()));
    } else {
      TestOutcome failed;
      failed.name = contexts[i]->tests.front().name;
      failed.message = "internal task failure: " + joined.failure().message;
      outcomes.push_back(std::move(failed));
    }
  }
  co_return outcomes;
}

}  // namespace

std::size_t count_selected_tests(const RunnableProgram& program, const TestRunOptions& options) {
  std::size_t count = 0;
  for (const RunTest& test : program.tests) {
    count += is_selected(test, options) ? 1 : 0;
  }
  return count;
}

Result<std::vector<TestOutcome>> run_tests(const RunnableProgram& program,
                                           const TestRunOptions& options) {
  std::vector<std::shared_ptr<const RunContext>> contexts;
  for (const RunTest& test : program.tests) {
    if (!is_selected(test, options)) {
      continue;
    }
    MockedEndpoints mocked(test.mocks.begin(), test.mocks.end());
    std::shared_ptr<LiveTransport> transport =
        options.make_transport ? options.make_transport() : nullptr;
    contexts.push_back(prepare_run(program_for_test(program, test), options.mode, std::move(mocked),
                                   std::move(transport)));
  }
  // Declared after the contexts, so the loop with any pending task goes first.
  std::optional<EventLoop> loop;
  try {
    loop.emplace();
  } catch (const std::exception& error) {
    return Failure{error.what()};
  }
  std::vector<TestOutcome> outcomes =
      loop->run_until_complete(run_all(std::move(contexts), options.on_finished));
  loop->shutdown();
  return outcomes;
}

}  // namespace quarn::runtime
