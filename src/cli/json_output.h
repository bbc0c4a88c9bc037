// The machine-readable forms of the commands' results (`--format json`), each described by a
// JSON Schema under docs/schemas. Objects list their members in ascending name order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "analysis/checked_program.h"
#include "runtime/eval/test_runner.h"
#include "support/json.h"
#include "syntax/diagnostic.h"

namespace quarn::cli {

// One object per diagnostic of the program `text` named `file`: file, 1-based line and column
// of the start, end {line, column}, severity, message, help (or null) and notes (related
// locations with their line and column, then the note text).
void append_diagnostics_json(const std::vector<syntax::Diagnostic>& diagnostics,
                             std::string_view text, const std::string& file,
                             std::vector<JsonValue>& out);

// The plan of every block of `program` (the script, flows, routes, tests): kind, name, static
// cost, budget and waves of operations, a match's block arms with waves of their own.
JsonValue explain_json(const analysis::CheckedProgram& program, const std::string& file);

// One test's outcome: file, name, outcome ("passed" or "failed"), duration in seconds and the
// failure text (or null).
JsonValue test_outcome_json(const std::string& file, const runtime::TestOutcome& outcome);

// `value` as indented JSON text with a final line feed.
std::string json_text(const JsonValue& value);

}  // namespace quarn::cli
