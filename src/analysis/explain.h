// The explain report: for the top-level script, every flow, every server route and every test,
// the static request cost, the declared budget and the optimized plan as numbered waves of
// operations. Warnings are not part of it.
#pragma once

#include <string>

#include "analysis/checked_program.h"

namespace quarn::analysis {

// The report's text for `program`. Pure; never fails.
std::string explain_report(const CheckedProgram& program);

}  // namespace quarn::analysis
