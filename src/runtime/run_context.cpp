// The run set-up and the run entry.
#include "runtime/run_context.h"

#include <utility>

#include "runtime/executor.h"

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

}  // namespace quarn::runtime
