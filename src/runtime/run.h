// The run set-up and the run entry: prepare_run turns a compiled program into the RunContext
// that everything running during one run shares, run_main executes the program's top-level
// script on it (driven on an EventLoop; prepare_run needs none), and run_source does the whole
// of one live run from source text to result text, as the Python `run` function needs it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "analysis/checked_program.h"
#include "runtime/live_transport.h"
#include "runtime/mocks.h"
#include "runtime/recording.h"
#include "runtime/task.h"
#include "runtime/value.h"
#include "support/result.h"

namespace quarn::runtime {

// Endpoint names whose fetches mocks answer instead of the network.
using MockedEndpoints = std::unordered_set<std::string, NameHash, std::equal_to<>>;

template <typename T>
using ByName = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;

// The state shared by the run entry and every task of one run. Fixed after prepare_run; only
// the recording store of a recording mode and whatever the transport keeps behind its own locks
// change while the run goes on. Not copyable: the maps point into `checked_program`.
struct RunContext {
  RunMode mode;
  analysis::CheckedProgram checked_program;
  // Declarations by name, pointing into `checked_program`; of two with one name the later wins.
  ByName<const syntax::EndpointDecl*> endpoints;
  ByName<const analysis::PlannedFlow*> flows;
  ByName<MockServer> mock_servers;
  // The mocked-endpoint set the top-level script runs with.
  MockedEndpoints mocked_endpoints;
  // Where live requests go; null when this build or caller has no network access.
  std::shared_ptr<LiveTransport> transport;

  RunContext(RunMode run_mode, analysis::CheckedProgram program)
      : mode(std::move(run_mode)), checked_program(std::move(program)) {}
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;
};

// A block's outcome: a failure message, or the value it produced (`return`, or the last
// expression or match step), or nothing.
using BlockOutcome = Result<std::optional<Value>>;

// Builds the context of one run of `program` in `mode`. Never fails.
std::shared_ptr<const RunContext> prepare_run(analysis::CheckedProgram program, RunMode mode,
                                              MockedEndpoints mocked_endpoints = {},
                                              std::shared_ptr<LiveTransport> transport = nullptr);

// Runs the top-level script of `context` with a fresh empty environment and the context's
// mocked-endpoint set.
Task<BlockOutcome> run_main(std::shared_ptr<const RunContext> context);

// Runs one served request: the route body `plan` on an environment holding `bindings` (its path
// parameters and the request's implicit variables) with the context's mocked-endpoint set. The
// plan must outlive the task; `plan` is taken as a shared pointer for that reason.
Task<BlockOutcome> run_route(std::shared_ptr<const RunContext> context,
                             std::shared_ptr<const analysis::ExecutionPlan> plan,
                             Environment bindings);

// The result text of running `text` in `mode` (live unless a caller records or replays):
// nothing when the script produced no value, a string's
// contents unquoted, any other value's display text. Fails with the diagnostics rendered under
// `source_name` when the program does not compile, with the system's description when no event
// loop can be created, and with the run's failure message when the run fails. The loop is shut
// down (discarding any task still pending) and then the context dropped, on every path.
Result<std::optional<std::string>> run_source(std::string_view text, const std::string& source_name,
                                              RunMode mode = RunMode{});

// How a run's result is shown: a string's contents unquoted, any other value's display text.
std::string result_text(const Value& value);

// Like run_source, with the script's value itself (nothing when it produced none).
Result<std::optional<Value>> run_source_value(std::string_view text, const std::string& source_name,
                                              RunMode mode = RunMode{});

}  // namespace quarn::runtime
