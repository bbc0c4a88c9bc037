// `quarn explain [--format text|dot|json] FILE`: the execution plan as a report, a graph or
// JSON.
#include "analysis/driver.h"
#include "analysis/explain.h"
#include "analysis/plan_graph.h"
#include "cli/commands.h"
#include "cli/json_output.h"
#include "cli/terminal.h"
#include "syntax/render.h"

namespace quarn::cli {

// Checks the format name before touching the file, then compiles the source and prints either the
// diagnostics, with status 1, or the plan in the chosen form, with status 0.
int explain_command(const Arguments& arguments) {
  const std::string format = arguments.get("format").value_or("text");
  if (format != "text" && format != "dot" && format != "json") {
    return usage_error("explain",
                       "unknown format `" + format + "` (expected `text`, `dot` or `json`)");
  }
  int status = kExitOk;
  std::optional<SourceFile> file = read_one_file("explain", arguments, status);
  if (!file) {
    return status;
  }
  analysis::CompileOutcome compiled = analysis::compile_source(file->text);
  // The outcome holds either diagnostics or a checked program. Returning here is what makes the
  // std::get below valid; with diagnostics inside, it would throw.
  if (auto* diagnostics = std::get_if<std::vector<syntax::Diagnostic>>(&compiled)) {
    print_error(
        syntax::render_diagnostics(*diagnostics, file->text, file->name, stderr_has_color()));
    return kExitFailure;
  }
  const auto& program = std::get<analysis::CheckedProgram>(compiled);
  if (format == "json") {
    print(json_text(explain_json(program, file->name)));
  } else {
    // Only `dot` and `text` can reach this branch, because other names were rejected at the top.
    print(format == "dot" ? analysis::plan_graph(program) : analysis::explain_report(program));
  }
  return kExitOk;
}

}  // namespace quarn::cli
