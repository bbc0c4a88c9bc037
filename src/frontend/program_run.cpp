// Running a compiled program: the runnable part of a checked program, and a whole live run from
// source text to result.
#include "frontend/program_run.h"

#include <utility>
#include <variant>

#include "analysis/driver.h"
#include "analysis/endpoint_config.h"
#include "analysis/lower_declarations.h"
#include "runtime/net/http_live_transport.h"
#include "syntax/render.h"

namespace quarn::runtime {

// A declaration's id is its position among the endpoint declarations, so element i of the result
// has id i. Two passes are needed because a declaration is known to be replaced only once all
// later ones have been seen. For declarations A, B, A the ids are 0, 1, 2 and the last id of A is
// 2, so only id 0 is marked replaced.
std::vector<EndpointSettings> endpoint_settings(const syntax::Program& program) {
  std::vector<EndpointSettings> endpoints;
  ByName<std::size_t> last;
  for (const syntax::Item& item : program.items) {
    if (const auto* endpoint = std::get_if<syntax::EndpointDecl>(&item.node)) {
      // This must come before the push_back, while the size is still the id that the new element
      // gets.
      last.insert_or_assign(endpoint->name, endpoints.size());
      endpoints.push_back(
          EndpointSettings{endpoints.size(), endpoint->name, analysis::endpoint_config(*endpoint)});
    }
  }
  for (EndpointSettings& settings : endpoints) {
    // The lookup cannot miss, since the first pass recorded the name of every element.
    settings.replaced = last.at(settings.name) != settings.id;
  }
  return endpoints;
}

RunnableProgram runnable_program(const analysis::CheckedProgram& program) {
  return runnable_program(program, endpoint_settings(program.program));
}

RunnableProgram runnable_program(const analysis::CheckedProgram& program,
                                 std::vector<EndpointSettings> endpoints) {
  std::vector<analysis::RunFlow> flows;
  flows.reserve(program.flows.size());
  // A flow's id is its index in program.flows, so the order of this list must stay that of the
  // checked program.
  for (std::size_t id = 0; id < program.flows.size(); ++id) {
    const analysis::PlannedFlow& flow = program.flows[id];
    std::vector<lowered::Slot> param_slots;
    param_slots.reserve(flow.params.size());
    for (const std::string& param : flow.params) {
      // Each parameter is looked up in the flow's own plan, in declaration order, so
      // param_slots[i] is the slot of params[i].
      param_slots.push_back(analysis::find_variable(*flow.plan.run, param));
    }
    flows.push_back(
        analysis::RunFlow{flow.name, id, flow.params, flow.plan.run, std::move(param_slots)});
  }
  RunnableProgram runnable;
  runnable.main = program.main.run;
  // The declarations are lowered before the tables are built because make_run_tables reads them.
  runnable.declarations = std::make_shared<const lowered::Declarations>(
      analysis::lower_declarations(program.program, program.types));
  runnable.tables = make_run_tables(std::move(flows), std::move(endpoints), *runnable.declarations);
  runnable.tests.reserve(program.tests.size());
  for (const analysis::PlannedTest& test : program.tests) {
    // Every test is carried over here; the name filter of TestRunOptions is applied only when
    // tests are run or counted.
    runnable.tests.push_back(RunTest{test.name, test.mocks, test.plan.run});
  }
  return runnable;
}

std::shared_ptr<const RunContext> prepare_run(const analysis::CheckedProgram& program, RunMode mode,
                                              MockedEndpoints mocked_endpoints,
                                              std::shared_ptr<LiveTransport> transport) {
  // Each call lowers the declarations and builds the tables anew. A caller that starts many runs
  // of one program can build the RunnableProgram once and use the overload that takes it.
  return prepare_run(runnable_program(program), std::move(mode), std::move(mocked_endpoints),
                     std::move(transport));
}

std::size_t count_selected_tests(const analysis::CheckedProgram& program,
                                 const TestRunOptions& options) {
  std::size_t count = 0;
  for (const analysis::PlannedTest& test : program.tests) {
    // The filter is a plain substring match, and an empty filter is found at position 0 of every
    // name, so it selects all tests.
    count += test.name.find(options.name_filter) != std::string::npos ? 1 : 0;
  }
  return count;
}

Result<std::vector<TestOutcome>> run_tests(const analysis::CheckedProgram& program,
                                           const TestRunOptions& options) {
  // Each test's run takes only the endpoints, flows, records and mocks it needs.
  return run_tests(runnable_program(program), options);
}

Result<std::optional<Value>> run_source_value(std::string_view text, const std::string& source_name,
                                              RunMode mode, const RunWatch* watch) {
  analysis::CompileOutcome compiled = analysis::compile_source(text);
  // A program with diagnostics stops here, before a transport or a run context is made.
  if (auto* diagnostics = std::get_if<std::vector<syntax::Diagnostic>>(&compiled)) {
    return Failure{syntax::render_diagnostics(*diagnostics, text, source_name)};
  }
  std::shared_ptr<const RunContext> context = prepare_run(
      std::get<analysis::CheckedProgram>(compiled), std::move(mode), {}, make_http_transport());
  compiled = analysis::CompileOutcome();  // the run needs nothing more of it
  // Moving the context gives up this function's reference, so it does not keep the context alive
  // while the run is driven or after it.
  return drive_run(std::move(context), run_main, watch);
}

Result<std::optional<std::string>> run_source(std::string_view text, const std::string& source_name,
                                              RunMode mode, const RunWatch* watch) {
  Result<std::optional<Value>> outcome =
      run_source_value(text, source_name, std::move(mode), watch);
  if (!outcome.ok()) {
    return outcome.take_failure();
  }
  const std::optional<Value>& value = outcome.value();
  // A run without a value is a success holding an empty optional, which callers can tell apart
  // from a script that produced an empty string.
  if (!value) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(result_text(*value));
}

}  // namespace quarn::runtime
