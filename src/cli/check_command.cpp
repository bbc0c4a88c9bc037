// `quarn check [--format text|json] PATH...`: the diagnostics of every program.
#include "analysis/driver.h"
#include "cli/commands.h"
#include "cli/json_output.h"
#include "cli/terminal.h"
#include "syntax/render.h"

namespace quarn::cli {

int check_command(const Arguments& arguments) {
  // With a repeated option the last value wins, so `--format json --format text` selects text.
  const std::string format = arguments.get("format").value_or("text");
  if (format != "text" && format != "json") {
    return usage_error("check", "unknown format `" + format + "` (expected `text` or `json`)");
  }
  int status = kExitOk;
  std::optional<std::vector<std::string>> paths = program_paths("check", arguments, status);
  if (!paths) {
    return status;
  }
  // JSON diagnostics are gathered across all files and printed as one document after the loop,
  // while text is rendered to the error output file by file.
  std::vector<runtime::JsonValue> found;
  std::size_t errors = 0;
  std::size_t warnings = 0;
  for (const std::string& path : *paths) {
    Result<SourceFile> file = read_source_file(path);
    if (!file.ok()) {
      // The other files are still checked; the usage status wins at the end.
      print_error("quarn check: " + file.failure().message);
      status = kExitUsage;
      continue;
    }
    std::vector<syntax::Diagnostic> diagnostics = analysis::check_source(file.value().text);
    for (const syntax::Diagnostic& diagnostic : diagnostics) {
      (diagnostic.is_error() ? errors : warnings) += 1;
    }
    if (format == "json") {
      append_diagnostics_json(diagnostics, file.value().text, file.value().name, found);
    } else if (!diagnostics.empty()) {
      print_error(syntax::render_diagnostics(diagnostics, file.value().text, file.value().name,
                                             stderr_has_color()));
    }
    // Raises the status only from kExitOk, so an earlier unreadable file keeps its usage status;
    // in the reverse order the read failure overwrites kExitFailure. Warnings alone leave the
    // status unchanged.
    if (syntax::has_errors(diagnostics) && status == kExitOk) {
      status = kExitFailure;
    }
  }
  // The document is printed even when nothing was found, with an empty array and zero counts. A
  // file that could not be read shows up only in the error output and the exit status, not in
  // these counts.
  if (format == "json") {
    using runtime::JsonMember;
    using runtime::JsonValue;
    print(json_text(runtime::make_object({
        JsonMember{"diagnostics", JsonValue{JsonValue::Array{std::move(found)}}},
        JsonMember{"errors", JsonValue{static_cast<std::int64_t>(errors)}},
        JsonMember{"warnings", JsonValue{static_cast<std::int64_t>(warnings)}},
    })));
  }
  return status;
}

}  // namespace quarn::cli
