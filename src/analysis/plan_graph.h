// The execution plans of a compiled program as a Graphviz graph: one cluster per block (the
// top-level script, every flow, route and test, in the order of the explain report), the
// operations of one wave side by side (`rank=same`), and an edge for every dependency of a
// live operation. `dot -Tsvg` draws it.
#pragma once

#include <string>

#include "analysis/checked_program.h"

namespace quarn::analysis {

// The graph's text in the DOT language, ending with a line feed. Pure; never fails.
std::string plan_graph(const CheckedProgram& program);

}  // namespace quarn::analysis
