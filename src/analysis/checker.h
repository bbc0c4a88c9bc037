// The check pass: collects the declarations, then walks every statement and expression once with
// lexical scopes of typed variables, reporting unknown endpoints, variables and fields, field
// reads on unmatched results, unhandled and non-exhaustively matched results, and secrets that
// reach a log or an HTTP response. Every finding is an error; the walk never stops early.
#pragma once

#include <string>
#include <vector>

#include "analysis/types.h"
#include "syntax/diagnostic.h"
#include "syntax/program.h"

namespace quarn::analysis {

struct CheckResult {
  std::vector<std::string> endpoint_names;  // each declared endpoint once, in declaration order
  std::vector<std::string> type_names;      // each declared type or contract once, likewise
  TypeTable types;                          // every declared record with its resolved fields
  std::vector<syntax::Diagnostic> diagnostics;  // in the order found; unhandled results last
};

// Checks `program`: the top-level script first, then flows, tests and server routes in source
// order, each in its own scopes.
CheckResult check_program(const syntax::Program& program);

}  // namespace quarn::analysis
