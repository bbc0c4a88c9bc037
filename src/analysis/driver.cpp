// The pass order.
#include "analysis/driver.h"

#include "syntax/parser.h"

namespace quarn::analysis {

std::vector<syntax::Diagnostic> check_source(std::string_view text) {
  syntax::ParseResult parsed = syntax::parse(text);
  return std::move(parsed.diagnostics);
}

}  // namespace quarn::analysis
