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

// Binds the names the operations of `plans` use to ids, so that nothing after analysis looks
// them up by string: every expression statement that calls a declared flow becomes a FlowCall
// of the flow's id, and every fetch of a declared endpoint gets the endpoint's id. Ids are
// places in source order among the flows and among the endpoint declarations of `program`; of
// two declarations with one name the later is the one meant, as at run time. build_plans
// calls it; it is idempotent.
void resolve_plans(const syntax::Program& program, ProgramPlans& plans);

}  // namespace quarn::analysis
