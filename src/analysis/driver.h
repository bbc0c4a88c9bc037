// The compile driver: the one place where a source text becomes a checked program or a list of
// diagnostics. Five passes run in a fixed order and never stop early (parse, check, build
// plans, optimize, cost), so one call reports every problem; their diagnostics are concatenated
// in pass order.
#pragma once

#include <string_view>
#include <variant>
#include <vector>

#include "analysis/checked_program.h"
#include "analysis/checker.h"
#include "syntax/diagnostic.h"

namespace quarn::analysis {

// Every diagnostic of every pass over `text`, errors and warnings mixed, in pass order.
std::vector<syntax::Diagnostic> check_source(std::string_view text);

// The compiled program when no pass reports an error (its warnings kept in `warnings`);
// otherwise the same list check_source returns.
using CompileOutcome = std::variant<CheckedProgram, std::vector<syntax::Diagnostic>>;
CompileOutcome compile_source(std::string_view text);

// Everything the passes learn about a text, whether or not it compiles: for tools that look into
// a program while it is being written (the language server). Plans are those of the parsed part.
struct SourceAnalysis {
  syntax::Program program;
  CheckResult checked;  // diagnostics moved into `diagnostics`
  SymbolIndex symbols;
  ProgramPlans plans;
  std::vector<syntax::Diagnostic> diagnostics;  // as check_source returns them
};
SourceAnalysis analyze_source(std::string_view text);

}  // namespace quarn::analysis
