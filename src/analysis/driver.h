// The compile driver: the one place where a source text becomes diagnostics (and, once the
// analyses are complete, a checked program). Passes run in a fixed order and never stop early.
#pragma once

#include <string_view>
#include <vector>

#include "syntax/diagnostic.h"

namespace quarn::analysis {

// Every diagnostic of every pass over `text`, errors and warnings mixed, in pass order.
std::vector<syntax::Diagnostic> check_source(std::string_view text);

}  // namespace quarn::analysis
