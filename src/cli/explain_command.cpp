// `quarn explain [--format text|dot] FILE`: the execution plan as a report or a graph.
#include "analysis/driver.h"
#include "analysis/explain.h"
#include "analysis/plan_graph.h"
#include "cli/commands.h"
#include "syntax/render.h"

namespace quarn::cli {

int explain_command(const Arguments& arguments) {
  const std::string format = arguments.get("format").value_or("text");
  if (format != "text" && format != "dot") {
    return usage_error("explain", "unknown format `" + format + "` (expected `text` or `dot`)");
  }
  int status = kExitOk;
  std::optional<SourceFile> file = read_one_file("explain", arguments, status);
  if (!file) {
    return status;
  }
  analysis::CompileOutcome compiled = analysis::compile_source(file->text);
  if (auto* diagnostics = std::get_if<std::vector<syntax::Diagnostic>>(&compiled)) {
    print_error(syntax::render_diagnostics(*diagnostics, file->text, file->name));
    return kExitFailure;
  }
  const auto& program = std::get<analysis::CheckedProgram>(compiled);
  print(format == "dot" ? analysis::plan_graph(program) : analysis::explain_report(program));
  return kExitOk;
}

}  // namespace quarn::cli
