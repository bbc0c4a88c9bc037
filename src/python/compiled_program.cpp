// Compiling a program for Python and reading its flow signatures off the checked tree.
#include "python/compiled_program.h"

#include "analysis/driver.h"
#include "analysis/lower_declarations.h"
#include "frontend/program_run.h"
#include "syntax/render.h"

namespace quarn::python {

const FlowSignature* CompiledProgram::find_flow(std::string_view name) const {
  for (const FlowSignature& flow : flows) {
    if (flow.name == name) {
      return &flow;
    }
  }
  return nullptr;
}

Result<std::shared_ptr<const CompiledProgram>> compile_program(std::string source,
                                                               std::string name) {
  analysis::CompileOutcome compiled = analysis::compile_source(source);
  if (auto* diagnostics = std::get_if<std::vector<syntax::Diagnostic>>(&compiled)) {
    return Failure{syntax::render_diagnostics(*diagnostics, source, name)};
  }
  auto program = std::make_shared<CompiledProgram>();
  program->checked = std::move(std::get<analysis::CheckedProgram>(compiled));
  program->source = std::move(source);
  program->name = std::move(name);
  program->runnable = runtime::runnable_program(program->checked);
  for (const syntax::Diagnostic& warning : program->checked.warnings) {
    program->warnings.push_back(
        syntax::render_diagnostics({warning}, program->source, program->name));
  }
  // The tree lives in `checked` and never moves again, so the signatures may point into it.
  for (const syntax::Item& item : program->checked.program.items) {
    const auto* flow = std::get_if<syntax::FlowDecl>(&item.node);
    if (flow == nullptr) {
      continue;
    }
    FlowSignature signature{flow->name, {}, {}};
    for (const syntax::Param& param : flow->params) {
      signature.params.emplace_back(param.name, &param.ty);
      signature.shapes.push_back(analysis::lower_type(param.ty));
    }
    // The later declaration of a name is the one that runs.
    std::erase_if(program->flows, [&](const FlowSignature& f) { return f.name == flow->name; });
    program->flows.push_back(std::move(signature));
  }
  return std::shared_ptr<const CompiledProgram>(std::move(program));
}

}  // namespace quarn::python
