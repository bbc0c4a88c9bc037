// Running a compiled program: what the front ends (the `quarn` command, the Python module, the
// server) call. It takes from the checked program what the runtime executes (the plans, every
// endpoint's settings, the lowered records and mocks) and hands only that to the runtime;
// run_source does the whole of one live run from source text to result text.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/checked_program.h"
#include "runtime/eval/test_runner.h"
#include "runtime/run.h"

namespace quarn::runtime {

// The settings of every endpoint declaration of `program` by id, each marked replaced when a
// later declaration has its name.
std::vector<EndpointSettings> endpoint_settings(const syntax::Program& program);

// What a run executes of `program`, its tables built once here. The plans are shared with
// `program`, not copied.
RunnableProgram runnable_program(const analysis::CheckedProgram& program);

// Likewise with `endpoints` (by id, as endpoint_settings gives them) as the endpoints' settings.
RunnableProgram runnable_program(const analysis::CheckedProgram& program,
                                 std::vector<EndpointSettings> endpoints);

// Builds the context of one run of `program` in `mode` (see prepare_run of a RunnableProgram).
std::shared_ptr<const RunContext> prepare_run(const analysis::CheckedProgram& program, RunMode mode,
                                              MockedEndpoints mocked_endpoints = {},
                                              std::shared_ptr<LiveTransport> transport = nullptr);

// How many tests of `program` `options` selects.
std::size_t count_selected_tests(const analysis::CheckedProgram& program,
                                 const TestRunOptions& options);

// Runs the selected tests of `program` (see run_tests of a RunnableProgram).
Result<std::vector<TestOutcome>> run_tests(const analysis::CheckedProgram& program,
                                           const TestRunOptions& options);

// The result text of running `text` in `mode` (live unless a caller records or replays):
// nothing when the script produced no value, a string's
// contents unquoted, any other value's display text. Fails with the diagnostics rendered under
// `source_name` when the program does not compile, with the system's description when no event
// loop can be created, and with the run's failure message when the run fails. The loop is shut
// down (discarding any task still pending) and then the context dropped, on every path.
Result<std::optional<std::string>> run_source(std::string_view text, const std::string& source_name,
                                              RunMode mode = RunMode{},
                                              const RunWatch* watch = nullptr);

// Like run_source, with the script's value itself (nothing when it produced none).
Result<std::optional<Value>> run_source_value(std::string_view text, const std::string& source_name,
                                              RunMode mode = RunMode{},
                                              const RunWatch* watch = nullptr);

}  // namespace quarn::runtime
