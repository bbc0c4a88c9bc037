// The run set-up and the run entry: prepare_run turns what a run executes of a program (taken
// from the compiled program by the front end, frontend/program_run.h) into the RunContext that
// everything running during one run shares, and run_main executes the program's top-level script
// on it (driven on an EventLoop; prepare_run needs none).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analysis/lowered_declarations.h"
#include "analysis/run_plan.h"
#include "runtime/eval/value.h"
#include "runtime/net/live_transport.h"
#include "runtime/net/task.h"
#include "runtime/record/mocks.h"
#include "runtime/record/recording.h"
#include "support/result.h"

namespace quarn::runtime {

// Endpoint names whose fetches mocks answer instead of the network.
using MockedEndpoints = std::unordered_set<std::string, NameHash, std::equal_to<>>;

template <typename T>
using ByName = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;

// A test as a run executes it.
struct RunTest {
  std::string name;                // the description, raw text between the quotes
  std::vector<std::string> mocks;  // `using mock` names directly in the body, in order
  std::shared_ptr<const analysis::RunPlan> plan;
};

// What every run of a program reads and none changes: built once with the program and shared,
// read-only, by all its runs. Not copyable: `flows` points into `flows_by_id`.
struct RunTables {
  // Every flow as calls run it, by its id, and by name (of two with one name the later wins,
  // pointing into `flows_by_id`).
  std::vector<analysis::RunFlow> flows_by_id;
  ByName<const analysis::RunFlow*> flows;
  // Every endpoint's settings by its id (its place among the endpoint declarations in source
  // order, as the resolved plans name them), read from its declaration once.
  std::vector<EndpointSettings> endpoint_settings;
  // Every declared mock by name (of two with one name the later wins).
  ByName<MockServer> mock_servers;

  RunTables() = default;
  RunTables(const RunTables&) = delete;
  RunTables& operator=(const RunTables&) = delete;
};

// The tables of a program with `flows` (by id), `endpoints` (by id) and the mocks of
// `declarations`.
std::shared_ptr<const RunTables> make_run_tables(std::vector<analysis::RunFlow> flows,
                                                 std::vector<EndpointSettings> endpoints,
                                                 const lowered::Declarations& declarations);

// What a run executes of a program: its plans and tests, its run tables and its lowered records
// and mocks. Copying one shares the plans, the tables and the records and mocks.
struct RunnableProgram {
  std::shared_ptr<const analysis::RunPlan> main;  // all top-level statements
  std::vector<RunTest> tests;                     // in source order
  // Both never null; shared, read-only, by every run of the program.
  std::shared_ptr<const RunTables> tables = std::make_shared<const RunTables>();
  std::shared_ptr<const lowered::Declarations> declarations =
      std::make_shared<const lowered::Declarations>();
};

// The state shared by the run entry and every task of one run. Fixed after prepare_run; only
// the recording store of a recording mode and whatever the transport keeps behind its own locks
// change while the run goes on. Not copyable: every task of the run holds this one.
struct RunContext {
  RunMode mode;
  std::shared_ptr<const analysis::RunPlan> main;
  std::vector<RunTest> tests;
  // Every flow by id and by name, every endpoint's settings and every mock server (never null),
  // shared with the program the run comes from rather than copied per run.
  std::shared_ptr<const RunTables> tables;
  // The declared records response bodies are checked against (never null), shared likewise.
  std::shared_ptr<const lowered::RecordTable> records;
  // The mocked-endpoint set the top-level script runs with.
  MockedEndpoints mocked_endpoints;
  // Where live requests go; null when this build or caller has no network access.
  std::shared_ptr<LiveTransport> transport;

  explicit RunContext(RunMode run_mode) : mode(std::move(run_mode)) {}
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;
};

// A block's outcome: a failure message, or the value it produced (`return`, or the last
// expression or match step), or nothing.
using BlockOutcome = Result<std::optional<Value>>;

// Builds the context of one run of `program` in `mode`. Never fails.
std::shared_ptr<const RunContext> prepare_run(RunnableProgram program, RunMode mode,
                                              MockedEndpoints mocked_endpoints = {},
                                              std::shared_ptr<LiveTransport> transport = nullptr);

// Runs the top-level script of `context` with no variable bound yet and the context's
// mocked-endpoint set.
Task<BlockOutcome> run_main(std::shared_ptr<const RunContext> context);

// Runs one served request: the route body `plan` with `bindings` (its path parameters and the
// request's implicit variables) bound by name with the context's mocked-endpoint set. The
// plan must outlive the task; `plan` is taken as a shared pointer for that reason.
Task<BlockOutcome> run_route(std::shared_ptr<const RunContext> context,
                             std::shared_ptr<const analysis::RunPlan> plan, Environment bindings);

// Runs the flow `flow_name` of `context` with `args` bound to its parameters in order (missing
// ones unbound, surplus ones ignored: callers check the count), a fresh environment and the
// context's mocked-endpoint set. Yields what the flow returned, nothing when it returned
// nothing; fails when the program declares no such flow.
Task<BlockOutcome> run_flow(std::shared_ptr<const RunContext> context, std::string flow_name,
                            std::vector<Value> args);

// Runs the test `index` of `context`'s program with a fresh environment and the context's
// mocked-endpoint set (whoever prepared the context gives it the test's `using mock` names).
// Yields nothing when the test passed; fails with the test's failure message.
Task<BlockOutcome> run_test(std::shared_ptr<const RunContext> context, std::size_t index);

// How a caller watches a run it drives: `on_wait` is called after every wait of the event loop
// that blocked and at least every `period` while it waits. An exception it throws ends the run
// at once, every pending request aborted, and leaves the driving call with that exception.
struct RunWatch {
  std::chrono::milliseconds period{50};
  std::function<void()> on_wait;
};

// Drives `entry` (run_main or run_flow of `context`) on a fresh event loop on the calling thread
// until it completes, under `watch` when it is not null. Fails with the system's description when
// no event loop can be created. The loop is shut down (discarding any task still pending) and
// then the context dropped, on every path, also when the watch throws.
BlockOutcome drive_run(
    std::shared_ptr<const RunContext> context,
    const std::function<Task<BlockOutcome>(std::shared_ptr<const RunContext>)>& entry,
    const RunWatch* watch = nullptr);

// How a run's result is shown: a string's contents unquoted, any other value's display text.
std::string result_text(const Value& value);

}  // namespace quarn::runtime
