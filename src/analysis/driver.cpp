// The pass order. Optimizer findings are warnings and never make a program invalid; a budget
// overrun is an error and always does.
#include "analysis/driver.h"

#include <utility>

#include "analysis/checker.h"
#include "analysis/cost.h"
#include "analysis/optimizer.h"
#include "analysis/planner.h"
#include "syntax/parser.h"

namespace quarn::analysis {
namespace {

void append(std::vector<syntax::Diagnostic>& to, std::vector<syntax::Diagnostic> more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// `symbols`: where the checker records what it resolved, or null.
SourceAnalysis run_passes(std::string_view text, SymbolIndex* symbols) {
  SourceAnalysis out;
  syntax::ParseResult parsed = syntax::parse(text);
  out.program = std::move(parsed.program);
  out.diagnostics = std::move(parsed.diagnostics);

  out.checked = check_program(out.program, symbols);
  append(out.diagnostics, std::move(out.checked.diagnostics));

  out.plans = build_plans(out.program);
  append(out.diagnostics,
         optimize_plans(out.plans.main, out.plans.flows, out.plans.tests, out.plans.servers));
  append(out.diagnostics, analyze_costs(out.plans.flows, out.plans.servers));
  return out;
}

}  // namespace

std::vector<syntax::Diagnostic> check_source(std::string_view text) {
  return run_passes(text, nullptr).diagnostics;
}

CompileOutcome compile_source(std::string_view text) {
  SourceAnalysis passes = run_passes(text, nullptr);
  if (syntax::has_errors(passes.diagnostics)) {
    return std::move(passes.diagnostics);
  }
  CheckedProgram compiled;
  compiled.program = std::move(passes.program);
  compiled.endpoint_names = std::move(passes.checked.endpoint_names);
  compiled.type_names = std::move(passes.checked.type_names);
  compiled.types = std::move(passes.checked.types);
  compiled.main = std::move(passes.plans.main);
  compiled.flows = std::move(passes.plans.flows);
  compiled.tests = std::move(passes.plans.tests);
  compiled.servers = std::move(passes.plans.servers);
  compiled.warnings = std::move(passes.diagnostics);
  return compiled;
}

SourceAnalysis analyze_source(std::string_view text) {
  SymbolIndex symbols;
  SourceAnalysis analysis = run_passes(text, &symbols);
  analysis.symbols = std::move(symbols);
  return analysis;
}

}  // namespace quarn::analysis
