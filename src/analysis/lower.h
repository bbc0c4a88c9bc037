// Lowering: the checked tree's expressions, patterns and pipelines turned into the lowered form
// the runtime evaluates (lowered.h). A Lowerer builds one unit: it resolves each name against
// the bindings opened while lowering (innermost first) and otherwise captures it from the
// unit's surroundings, one slot per captured name.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/lowered.h"
#include "syntax/program.h"

namespace quarn::analysis {

struct ProgramPlans;

class Lowerer {
 public:
  // With `block`, every captured name is also resolved to its slot among that block's variables.
  explicit Lowerer(lowered::BlockLayout* block = nullptr) : block_(block) {}

  lowered::Expr expr(const syntax::Expr& expr);
  // A pattern whose bindings stay visible to what is lowered after it, until `close_scope`.
  lowered::Pattern pattern(const syntax::Pattern& pattern);
  std::vector<lowered::Stage> pipeline(const std::vector<syntax::PipelineOp>& ops);
  lowered::Assertion assertion(const syntax::Expr& cond);
  // The layout of everything lowered so far.
  lowered::Frame frame() const { return frame_; }

 private:
  lowered::Slot bind(std::string_view name);
  lowered::Slot resolve(std::string_view name);
  lowered::Ptr<lowered::Expr> ptr(const syntax::Expr& expr);
  lowered::Arm arm(const syntax::MatchArm& arm);
  lowered::Expr call(const syntax::Expr::Call& call);

  std::vector<std::pair<std::string, lowered::Slot>> scope_;  // visible bindings, innermost last
  lowered::Frame frame_;
  lowered::BlockLayout* block_ = nullptr;
};

// `expr` lowered as a unit of its own; with `block`, as a unit of that block (see Lowerer).
lowered::Code lower_expr(const syntax::Expr& expr, lowered::BlockLayout* block = nullptr);
// `ops` lowered as a unit of their own.
lowered::Pipeline lower_pipeline(const std::vector<syntax::PipelineOp>& ops,
                                 lowered::BlockLayout* block = nullptr);
// `pattern` lowered as a unit of its own. With `block`, it is a statement-level match's, whose
// bindings are variables of that block.
lowered::Pattern lower_pattern(const syntax::Pattern& pattern,
                               lowered::BlockLayout* block = nullptr);

// Every plan of `plans` lowered (see lower_plan in plan.h).
void lower_plans(ProgramPlans& plans);

}  // namespace quarn::analysis
