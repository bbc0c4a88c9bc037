// Declaration collection, the checker's first step: the symbol sets of endpoint, type and flow
// names and the TypeTable of declared records, built once from the declarations before any
// statement is looked at, plus the one declaration-level finding (a repeated field).
#pragma once

#include <string>
#include <vector>

#include "analysis/types.h"
#include "support/name_set.h"
#include "syntax/diagnostic.h"
#include "syntax/program.h"

namespace quarn::analysis {

struct Declarations {
  NameSet endpoints;                            // every `endpoint` name
  NameSet type_names;                           // every `type` and `contract` name
  NameSet flow_names;                           // every `flow` name
  TypeTable types;                              // a repeated declaration replaces the earlier one
  std::vector<syntax::Diagnostic> diagnostics;  // "duplicate field ..." errors, in source order
};

// What the record table keeps of each field beside its name, resolved type and span.
enum class WrittenFields {
  kCopied,   // also its written type and constraint, for readers of the table after checking
  kOmitted,  // not those (left empty): checking reads neither, and copying them is costly
};

// Collects the symbol sets and record types of `program`. A field's type is resolved against
// the records declared before its own declaration, so it may name only earlier records.
Declarations build_declarations(const syntax::Program& program,
                                WrittenFields written = WrittenFields::kCopied);

}  // namespace quarn::analysis
