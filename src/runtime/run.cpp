#include "runtime/run.h"

#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include "analysis/driver.h"
#include "runtime/event_loop.h"
#include "runtime/run_context.h"
#include "syntax/render.h"

namespace quarn::runtime {

Result<std::optional<std::string>> run_source(std::string_view text,
                                              const std::string& source_name) {
  analysis::CompileOutcome compiled = analysis::compile_source(text);
  if (auto* diagnostics = std::get_if<std::vector<syntax::Diagnostic>>(&compiled)) {
    return Failure{syntax::render_diagnostics(*diagnostics, text, source_name)};
  }
  std::shared_ptr<const RunContext> context =
      prepare_run(std::move(std::get<analysis::CheckedProgram>(compiled)), RunMode{});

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

  if (!outcome.ok()) {
    return outcome.take_failure();
  }
  const std::optional<Value>& value = outcome.value();
  if (!value) {
    return std::optional<std::string>();
  }
  if (const auto* string = value->as<Value::String>()) {
    return std::optional<std::string>(string->text);
  }
  return std::optional<std::string>(display_value(*value));
}

}  // namespace quarn::runtime
