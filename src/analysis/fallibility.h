// The rules that keep a failed request from being ignored: no field read on a Result, every
// Result bound by a fetch is matched on or returned somewhere, and a match on a Result covers
// success and every failure. The checker's walk calls these at the points where they apply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/types.h"
#include "support/flat_hash.h"
#include "syntax/diagnostic.h"
#include "syntax/program.h"

namespace quarn::analysis {

// A variable bound to a Result by a fetch, which must be handled somewhere in the program.
struct FallibleBinding {
  std::string name;
  Type type;          // the Result type
  syntax::Span span;  // of the binding's name
};

// The error for reading `field` (at `field_span`) from a value of the Result type `receiver_type`;
// `receiver` names the receiver variable, or is null when the receiver is not a plain variable.
syntax::Diagnostic result_field_read_error(const std::string& field, syntax::Span field_span,
                                           const std::string* receiver, const Type& receiver_type);

// The error for a match (spanning `match_span`) whose `arms` leave cases of the Result
// `scrutinee` uncovered, or nothing when they cover them all.
std::optional<syntax::Diagnostic> check_exhaustive(const std::vector<syntax::MatchArm>& arms,
                                                   const Type::Result& scrutinee,
                                                   syntax::Span match_span);

// Appends to `out` one error per entry of `fallible`, in order, whose name is not in `handled`
// (the names that were matched on or returned anywhere in the program).
void report_unhandled_results(const std::vector<FallibleBinding>& fallible,
                              const FlatHashSet<std::string_view>& handled,
                              std::vector<syntax::Diagnostic>& out);

}  // namespace quarn::analysis
