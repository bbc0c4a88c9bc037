// The check pass: collects the declarations, then walks every statement and expression once with
// lexical scopes of typed variables, reporting unknown endpoints, variables and fields, field
// reads on unmatched results, unhandled and non-exhaustively matched results, and secrets that
// reach a log or an HTTP response: each an error. Endpoint settings that nothing at run time
// would read are warnings (analysis/endpoint_settings.h). The walk never stops early.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "analysis/declarations.h"
#include "analysis/types.h"
#include "syntax/diagnostic.h"
#include "syntax/program.h"

namespace quarn::analysis {

// What the checker resolved, kept for tools that answer questions about places in the source
// (the language server). Filled only on request: a large program has millions of reads.
struct SymbolIndex {
  static constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

  struct Variable {
    std::string name;
    syntax::Span declared;  // the construct that declares it: a `let`, a binding, a parameter,
                            // a pattern, a lambda or a route path segment
    Type type;
  };
  struct Read {  // a variable read by name
    syntax::Span span;
    std::size_t variable;  // index into `variables`
  };
  struct FieldRead {    // a field name read on a value of a declared record
    syntax::Span span;  // the field name's
    std::string record;
    std::size_t field;  // index into the record's fields, or kNoField when it has none such
  };

  std::vector<Variable> variables;  // in the order declared
  std::vector<Read> reads;          // in the order checked
  std::vector<FieldRead> field_reads;
};

struct CheckResult {
  std::vector<std::string> endpoint_names;      // each declared endpoint once, in declaration order
  std::vector<std::string> type_names;          // each declared type or contract once, likewise
  TypeTable types;                              // every declared record with its resolved fields
  std::vector<syntax::Diagnostic> diagnostics;  // in the order found; unhandled results last
};

// Checks `program`: the top-level script first, then flows, tests and server routes in source
// order, each in its own scopes. With `symbols`, also records every variable, variable read and
// record field read there. `written`: what the result's `types` keep of each field; a caller
// that only wants the diagnostics has no use for the written types and constraints.
CheckResult check_program(const syntax::Program& program, SymbolIndex* symbols = nullptr,
                          WrittenFields written = WrittenFields::kCopied);

}  // namespace quarn::analysis
