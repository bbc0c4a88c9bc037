// The plan pass: lowers every block of a program (the top-level script, flows, tests and server
// routes) to its execution plan, with dependencies computed and waves still empty. It reports
// nothing; the optimizer and the cost analysis run on its output.
#pragma once

#include <memory>

#include "analysis/checked_program.h"
#include "syntax/program.h"

namespace quarn::analysis {

// Builds the plans of `program`, which share its nodes and keep it alive. Endpoint, type,
// contract and mock declarations plan nothing.
ProgramPlans build_plans(const std::shared_ptr<const syntax::Program>& program);

// The same for a program the caller keeps: the plans share one copy of it.
ProgramPlans build_plans(const syntax::Program& program);

}  // namespace quarn::analysis
