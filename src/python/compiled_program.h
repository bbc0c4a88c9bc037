// What a quarn.Program holds: the source it was compiled from, its name, the checked program and
// what Python asks of it often (rendered warnings, flow signatures). Fixed once built and shared
// read-only by every thread and run that uses the Program.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "analysis/checked_program.h"
#include "analysis/lowered_declarations.h"
#include "runtime/run.h"
#include "support/result.h"

namespace quarn::python {

struct FlowSignature {
  std::string name;
  // Parameter names with their declared types, in declaration order.
  std::vector<std::pair<std::string, const syntax::TypeRef*>> params;
  std::vector<lowered::TypeShape> shapes;  // each parameter's type as arguments are checked
};

struct CompiledProgram {
  std::string source;
  std::string name;
  analysis::CheckedProgram checked;
  // What every run of this program executes, taken from `checked` once, so a run copies no tree.
  // Its records are the ones arguments are checked against.
  runtime::RunnableProgram runnable;
  std::vector<std::string> warnings;  // each warning rendered on its own
  std::vector<FlowSignature> flows;   // in declaration order; of two with one name, the later

  // The signature of flow `name`, or null.
  const FlowSignature* find_flow(std::string_view name) const;
};

// Compiles `source` under `name`; fails with the rendered diagnostics when it has errors.
Result<std::shared_ptr<const CompiledProgram>> compile_program(std::string source,
                                                               std::string name);

}  // namespace quarn::python
