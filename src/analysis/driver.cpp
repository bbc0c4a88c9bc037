// The pass order. Optimizer findings are warnings and never make a program invalid; a budget
// overrun is an error and always does.
#include "analysis/driver.h"

#include <memory>
#include <utility>

#include "analysis/checker.h"
#include "analysis/cost.h"
#include "analysis/lower.h"
#include "analysis/optimizer.h"
#include "analysis/planner.h"
#include "syntax/parser.h"

namespace quarn::analysis {
namespace {

struct AllPasses {
  std::shared_ptr<const syntax::Program> program;  // the plans share its nodes
  CheckResult checked;
  ProgramPlans plans;
  std::vector<syntax::Diagnostic> diagnostics;
};

void append(std::vector<syntax::Diagnostic>& to, std::vector<syntax::Diagnostic> more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Runs every pass over `text`. `symbols`: where the checker records what it resolved, or null.
// Without `keep_declarations` the checker's tables are dropped as soon as its diagnostics are
// taken, so they never sit beside the plans.
AllPasses run_passes(std::string_view text, SymbolIndex* symbols, bool keep_declarations) {
  AllPasses out;
  syntax::ParseResult parsed = syntax::parse(text);
  out.program = std::make_shared<const syntax::Program>(std::move(parsed.program));
  out.diagnostics = std::move(parsed.diagnostics);

  out.checked = check_program(*out.program, symbols,
                              keep_declarations ? WrittenFields::kCopied : WrittenFields::kOmitted);
  append(out.diagnostics, std::move(out.checked.diagnostics));
  if (!keep_declarations) {
    out.checked = CheckResult{};
  }

  out.plans = build_plans(out.program);
  append(out.diagnostics,
         optimize_plans(out.plans.main, out.plans.flows, out.plans.tests, out.plans.servers));
  append(out.diagnostics, analyze_costs(out.plans.flows, out.plans.servers));
  return out;
}

}  // namespace

std::vector<syntax::Diagnostic> check_source(std::string_view text) {
  return run_passes(text, nullptr, false).diagnostics;
}

CompileOutcome compile_source(std::string_view text) {
  AllPasses passes = run_passes(text, nullptr, true);
  if (syntax::has_errors(passes.diagnostics)) {
    return std::move(passes.diagnostics);
  }
  // Only a program that will run needs the form the runtime executes: checking and the
  // language server's analysis never pay for it.
  lower_plans(passes.plans);
  CheckedProgram compiled;
  // The compiled program keeps a tree of its own, which callers may change; the plans keep
  // sharing the one they were built from.
  compiled.program = *passes.program;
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
  AllPasses passes = run_passes(text, &symbols, true);
  SourceAnalysis analysis;
  analysis.program = *passes.program;  // a tree of its own, like compile_source's
  analysis.checked = std::move(passes.checked);
  analysis.symbols = std::move(symbols);
  analysis.plans = std::move(passes.plans);
  analysis.diagnostics = std::move(passes.diagnostics);
  return analysis;
}

}  // namespace quarn::analysis
