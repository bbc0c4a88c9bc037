// The explain report: for the top-level script, every flow, every server route and every test,
// the static request cost, the declared budget and the optimized plan as numbered waves of
// operations. Warnings are not part of it.
#pragma once

#include <string>
#include <string_view>

#include "analysis/checked_program.h"
#include "support/result.h"

namespace quarn::analysis {

// The report's text for `program`. Pure; never fails.
std::string explain_report(const CheckedProgram& program);

// How the report names one operation: "fetch POST api /users/{..}", "let", "match", ...
std::string describe_operation(const PlanOp& op);

// Compiles `text` and returns its report; when it does not compile, fails with every diagnostic
// rendered under `source_name`.
Result<std::string> explain_source(std::string_view text, const std::string& source_name);

}  // namespace quarn::analysis
