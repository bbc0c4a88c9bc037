// `quarn check FILE...`: the rendered diagnostics of every program.
#include "analysis/driver.h"
#include "cli/commands.h"
#include "syntax/render.h"

namespace quarn::cli {

int check_command(const Arguments& arguments) {
  if (arguments.positionals.empty()) {
    return usage_error("check", "missing FILE");
  }
  int status = kExitOk;
  for (const std::string& path : arguments.positionals) {
    Result<SourceFile> file = read_source_file(path);
    if (!file.ok()) {
      // The other files are still checked; the usage status wins at the end.
      print_error("quarn check: " + file.failure().message);
      status = kExitUsage;
      continue;
    }
    std::vector<syntax::Diagnostic> diagnostics = analysis::check_source(file.value().text);
    print(syntax::render_diagnostics(diagnostics, file.value().text, file.value().name));
    if (syntax::has_errors(diagnostics) && status == kExitOk) {
      status = kExitFailure;
    }
  }
  return status;
}

}  // namespace quarn::cli
