// The run set-up, the run entry and a whole live run from source text to result.
#include "runtime/run.h"

#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include "analysis/driver.h"
#include "runtime/event_loop.h"
#include "runtime/executor.h"
#include "runtime/http_live_transport.h"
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
    } else if (const auto* mock = std::get_if<syntax::MockDecl>(&item.node)) {
      context->mock_servers.insert_or_assign(mock->name, build_mock_server(*mock));
    }
  }
  for (const analysis::PlannedFlow& flow : context->checked_program.flows) {
    context->flows.insert_or_assign(flow.name, &flow);
  }
  context->mocked_endpoints = std::move(mocked_endpoints);
  context->transport = std::move(transport);
  return context;
}

Task<BlockOutcome> run_main(std::shared_ptr<const RunContext> context) {
  Environment env;
  co_return co_await run_block(context, context->checked_program.main, env,
                               context->mocked_endpoints);
}

Task<BlockOutcome> run_route(std::shared_ptr<const RunContext> context,
                             std::shared_ptr<const analysis::ExecutionPlan> plan,
                             Environment bindings) {
  co_return co_await run_block(context, *plan, bindings, context->mocked_endpoints);
}

Result<std::optional<Value>> run_source_value(std::string_view text, const std::string& source_name,
                                              RunMode mode) {
  analysis::CompileOutcome compiled = analysis::compile_source(text);
  if (auto* diagnostics = std::get_if<std::vector<syntax::Diagnostic>>(&compiled)) {
    return Failure{syntax::render_diagnostics(*diagnostics, text, source_name)};
  }
  std::shared_ptr<const RunContext> context =
      prepare_run(std::move(std::get<analysis::CheckedProgram>(compiled)), std::move(mode), {},
                  make_http_transport());

  // Declared after the context, so that on every path the loop (with any task still pending)
  // goes first and the context after it.
  std::optional<EventLoop> loop;
  try {
    loop.emplace();
  } catch (const std::exception& error) {
    return Failure{error.what()};
  }
  BlockOutcome outcome = loop->run_until_complete(run_main(context));
  loop->shutdown();
  loop.reset();
  context.reset();

  return outcome;
}

Result<std::optional<std::string>> run_source(std::string_view text, const std::string& source_name,
                                              RunMode mode) {
  Result<std::optional<Value>> outcome = run_source_value(text, source_name, std::move(mode));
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
