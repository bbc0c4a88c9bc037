// The pass order. Optimizer findings are warnings and never make a program invalid; a budget
// overrun is an error and always does.
#include "analysis/driver.h"

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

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

// Plans and optimizes each part of the program as soon as the checker is done with it, while
// the part's nodes are still in cache. The optimizer's warnings keep the order of a pass over
// the whole program: the script's, then every flow's, every test's and every route's.
class PlanEachPart final : public CheckedParts {
 public:
  explicit PlanEachPart(std::shared_ptr<const syntax::Program> program)
      : planner_(std::move(program)) {}

  void script_checked(const std::vector<const syntax::Stmt*>& script) override {
    optimizer_.optimize(planner_.plan_script(script), script_warnings_);
  }

  void item_checked(const syntax::Item& item) override {
    planner_.plan_item(item);
    ProgramPlans& plans = planner_.plans();
    for (; flows_done_ < plans.flows.size(); ++flows_done_) {
      optimizer_.optimize(plans.flows[flows_done_].plan, flow_warnings_);
    }
    for (; tests_done_ < plans.tests.size(); ++tests_done_) {
      optimizer_.optimize(plans.tests[tests_done_].plan, test_warnings_);
    }
    for (; servers_done_ < plans.servers.size(); ++servers_done_) {
      for (PlannedRoute& route : plans.servers[servers_done_].routes) {
        optimizer_.optimize(route.plan, route_warnings_);
      }
    }
  }

  ProgramPlans take_plans() { return std::move(planner_.plans()); }

  std::vector<syntax::Diagnostic> take_warnings() {
    std::vector<syntax::Diagnostic> all = std::move(script_warnings_);
    append(all, std::move(flow_warnings_));
    append(all, std::move(test_warnings_));
    append(all, std::move(route_warnings_));
    return all;
  }

 private:
  ProgramPlanner planner_;
  PlanOptimizer optimizer_;
  std::size_t flows_done_ = 0;  // plans optimized so far, of each kind
  std::size_t tests_done_ = 0;
  std::size_t servers_done_ = 0;
  std::vector<syntax::Diagnostic> script_warnings_;
  std::vector<syntax::Diagnostic> flow_warnings_;
  std::vector<syntax::Diagnostic> test_warnings_;
  std::vector<syntax::Diagnostic> route_warnings_;
};

// Runs every pass over `text`. `symbols`: where the checker records what it resolved, or null.
// Without `keep_declarations` the checker's tables are dropped as soon as its diagnostics are
// taken.
AllPasses run_passes(std::string_view text, SymbolIndex* symbols, bool keep_declarations) {
  AllPasses out;
  syntax::ParseResult parsed = syntax::parse(text);
  out.program = std::make_shared<const syntax::Program>(std::move(parsed.program));
  out.diagnostics = std::move(parsed.diagnostics);

  PlanEachPart planning(out.program);
  out.checked = check_program(*out.program, symbols,
                              keep_declarations ? WrittenFields::kCopied : WrittenFields::kOmitted,
                              &planning);
  append(out.diagnostics, std::move(out.checked.diagnostics));
  if (!keep_declarations) {
    out.checked = CheckResult{};
  }
  out.plans = planning.take_plans();
  append(out.diagnostics, planning.take_warnings());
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
