// The run set-up and the run entry.
#include "runtime/run.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include "runtime/eval/executor.h"
#include "runtime/net/event_loop.h"

namespace quarn::runtime {

std::shared_ptr<const RunTables> make_run_tables(std::vector<analysis::RunFlow> flows,
                                                 std::vector<EndpointSettings> endpoints,
                                                 const lowered::Declarations& declarations) {
  auto tables = std::make_shared<RunTables>();
  tables->flows_by_id = std::move(flows);
  tables->endpoint_settings = std::move(endpoints);
  // Later declarations of a name replace earlier ones. The flow map points into the tables' own
  // vector, which never changes again.
  for (const analysis::RunFlow& flow : tables->flows_by_id) {
    tables->flows.insert_or_assign(flow.name, &flow);
  }
  for (const lowered::Mock& mock : declarations.mocks) {
    tables->mock_servers.insert_or_assign(mock.name, build_mock_server(mock));
  }
  return tables;
}

std::shared_ptr<const RunContext> prepare_run(RunnableProgram program, RunMode mode,
                                              MockedEndpoints mocked_endpoints,
                                              std::shared_ptr<LiveTransport> transport) {
  auto context = std::make_shared<RunContext>(std::move(mode));
  context->main = std::move(program.main);
  context->tests = std::move(program.tests);
  context->tables = std::move(program.tables);
  context->records = std::shared_ptr<const lowered::RecordTable>(program.declarations,
                                                                 &program.declarations->records);
  context->mocked_endpoints = std::move(mocked_endpoints);
  context->transport = std::move(transport);
  return context;
}

Task<BlockOutcome> run_main(std::shared_ptr<const RunContext> context) {
  // Settings read from the environment are read now, so that a missing variable ends the run
  // before any request goes out. A replay reaches no endpoint.
  if (context->transport && !std::holds_alternative<RunMode::Replay>(context->mode.node)) {
    for (const EndpointSettings& endpoint : context->tables->endpoint_settings) {
      if (endpoint.replaced || context->mocked_endpoints.contains(endpoint.name)) {
        continue;
      }
      if (std::optional<std::string> failure = context->transport->prepare(endpoint)) {
        co_return Failure{std::move(*failure)};
      }
    }
  }
  BlockVariables variables = block_variables(*context->main);
  co_return co_await run_block(context, *context->main, variables, context->mocked_endpoints);
}

Task<BlockOutcome> run_route(std::shared_ptr<const RunContext> context,
                             std::shared_ptr<const analysis::RunPlan> plan, Environment bindings) {
  BlockVariables variables = block_variables(*plan);
  for (auto& [name, value] : bindings) {
    lowered::Slot slot = analysis::find_variable(*plan, name);
    if (slot < variables.size()) {  // a name the route's block never reads needs no place
      variables[slot] = std::make_shared<const Value>(std::move(value));
    }
  }
  co_return co_await run_block(context, *plan, variables, context->mocked_endpoints);
}

Task<BlockOutcome> run_flow(std::shared_ptr<const RunContext> context, std::string flow_name,
                            std::vector<Value> args) {
  auto found = context->tables->flows.find(flow_name);
  if (found == context->tables->flows.end()) {
    co_return Failure{"no flow named `" + flow_name + "`"};
  }
  const analysis::RunFlow& flow = *found->second;
  BlockVariables variables = flow_arguments(flow, std::move(args));
  // A flow called from outside counts as one level of nesting, like a call from the script.
  co_return co_await run_block(context, *flow.plan, variables, context->mocked_endpoints, 1);
}

Task<BlockOutcome> run_test(std::shared_ptr<const RunContext> context, std::size_t index) {
  const RunTest& test = context->tests.at(index);
  BlockVariables variables = block_variables(*test.plan);
  BlockOutcome outcome =
      co_await run_block(context, *test.plan, variables, context->mocked_endpoints);
  if (!outcome.ok()) {
    co_return outcome;
  }
  co_return std::optional<Value>();
}

BlockOutcome drive_run(
    std::shared_ptr<const RunContext> context,
    const std::function<Task<BlockOutcome>(std::shared_ptr<const RunContext>)>& entry,
    const RunWatch* watch) {
  // Declared after the context, so that on every path the loop (with any task still pending)
  // goes first and the context after it.
  std::optional<EventLoop> loop;
  try {
    loop.emplace();
  } catch (const std::exception& error) {
    return Failure{error.what()};
  }
  if (watch != nullptr && watch->on_wait) {
    loop->set_wait_hook(watch->period, watch->on_wait);
  }
  std::exception_ptr stopped;
  BlockOutcome outcome = std::optional<Value>();
  try {
    outcome = loop->run_until_complete(entry(context));
  } catch (...) {
    stopped = std::current_exception();
  }
  loop->shutdown();
  loop.reset();
  context.reset();
  if (stopped) {
    std::rethrow_exception(stopped);
  }
  return outcome;
}

std::string result_text(const Value& value) {
  if (const auto* string = value.as<Value::String>()) {
    return string->text;
  }
  return display_value(value);
}

}  // namespace quarn::runtime
