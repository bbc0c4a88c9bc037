// The run set-up, the run entry and a whole live run from source text to result.
#include "runtime/run.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include "analysis/driver.h"
#include "analysis/endpoint_config.h"
#include "runtime/eval/executor.h"
#include "runtime/net/event_loop.h"
#include "runtime/net/http_live_transport.h"
#include "syntax/render.h"

namespace quarn::runtime {

std::shared_ptr<const RunContext> prepare_run(analysis::CheckedProgram program, RunMode mode,
                                              MockedEndpoints mocked_endpoints,
                                              std::shared_ptr<LiveTransport> transport) {
  auto context = std::make_shared<RunContext>(std::move(mode), std::move(program));
  // The maps point into the context's own copy of the program, which never moves again. Later
  // declarations of a name replace earlier ones.
  for (const syntax::Item& item : context->checked_program.program.items) {
    if (const auto* endpoint = std::get_if<syntax::EndpointDecl>(&item.node)) {
      context->endpoints.insert_or_assign(endpoint->name, endpoint);
      context->endpoints_by_id.push_back(endpoint);
      context->endpoint_settings.push_back(EndpointSettings{
          context->endpoint_settings.size(), endpoint->name, analysis::endpoint_config(*endpoint)});
    } else if (const auto* mock = std::get_if<syntax::MockDecl>(&item.node)) {
      context->mock_servers.insert_or_assign(mock->name, build_mock_server(*mock));
    }
  }
  for (EndpointSettings& settings : context->endpoint_settings) {
    settings.replaced =
        context->endpoints.at(settings.name) != context->endpoints_by_id[settings.id];
  }
  const std::vector<analysis::PlannedFlow>& flows = context->checked_program.flows;
  context->flows_by_id.reserve(flows.size());
  for (std::size_t id = 0; id < flows.size(); ++id) {
    context->flows_by_id.push_back(
        analysis::RunFlow{flows[id].name, id, flows[id].params, flows[id].plan.run});
  }
  for (const analysis::RunFlow& flow : context->flows_by_id) {
    context->flows.insert_or_assign(flow.name, &flow);
  }
  context->mocked_endpoints = std::move(mocked_endpoints);
  context->transport = std::move(transport);
  return context;
}

Task<BlockOutcome> run_main(std::shared_ptr<const RunContext> context) {
  // Settings read from the environment are read now, so that a missing variable ends the run
  // before any request goes out. A replay reaches no endpoint.
  if (context->transport && !std::holds_alternative<RunMode::Replay>(context->mode.node)) {
    for (const EndpointSettings& endpoint : context->endpoint_settings) {
      if (endpoint.replaced || context->mocked_endpoints.contains(endpoint.name)) {
        continue;
      }
      if (std::optional<std::string> failure = context->transport->prepare(endpoint)) {
        co_return Failure{std::move(*failure)};
      }
    }
  }
  Environment env;
  co_return co_await run_block(context, *context->checked_program.main.run, env,
                               context->mocked_endpoints);
}

Task<BlockOutcome> run_route(std::shared_ptr<const RunContext> context,
                             std::shared_ptr<const analysis::ExecutionPlan> plan,
                             Environment bindings) {
  co_return co_await run_block(context, *plan->run, bindings, context->mocked_endpoints);
}

Task<BlockOutcome> run_flow(std::shared_ptr<const RunContext> context, std::string flow_name,
                            std::vector<Value> args) {
  auto found = context->flows.find(flow_name);
  if (found == context->flows.end()) {
    co_return Failure{"no flow named `" + flow_name + "`"};
  }
  const analysis::RunFlow& flow = *found->second;
  Environment env;
  std::size_t bound = std::min(args.size(), flow.params.size());
  for (std::size_t i = 0; i < bound; ++i) {
    env.insert_or_assign(flow.params[i], std::move(args[i]));
  }
  // A flow called from outside counts as one level of nesting, like a call from the script.
  co_return co_await run_block(context, *flow.plan, env, context->mocked_endpoints, 1);
}

Task<BlockOutcome> run_test(std::shared_ptr<const RunContext> context, std::size_t index) {
  const analysis::PlannedTest& test = context->checked_program.tests.at(index);
  Environment env;
  BlockOutcome outcome =
      co_await run_block(context, *test.plan.run, env, context->mocked_endpoints);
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

Result<std::optional<Value>> run_source_value(std::string_view text, const std::string& source_name,
                                              RunMode mode, const RunWatch* watch) {
  analysis::CompileOutcome compiled = analysis::compile_source(text);
  if (auto* diagnostics = std::get_if<std::vector<syntax::Diagnostic>>(&compiled)) {
    return Failure{syntax::render_diagnostics(*diagnostics, text, source_name)};
  }
  std::shared_ptr<const RunContext> context =
      prepare_run(std::move(std::get<analysis::CheckedProgram>(compiled)), std::move(mode), {},
                  make_http_transport());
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
  if (!value) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(result_text(*value));
}

std::string result_text(const Value& value) {
  if (const auto* string = value.as<Value::String>()) {
    return string->text;
  }
  return display_value(value);
}

}  // namespace quarn::runtime
