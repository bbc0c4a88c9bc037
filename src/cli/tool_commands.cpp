// `quarn schema` and `quarn inspect`: the side tools on declarations and JSON samples.
#include "cli/commands.h"
#include "tools/inference.h"
#include "tools/side_tools.h"

namespace quarn::cli {

// Each command reads one file, passes its text to a library function and prints what comes back.
// When the file cannot be had, `read_one_file` has put the exit status in `status`; a failure of
// the tool itself goes to standard error and gives `kExitFailure`.
int schema_command(const Arguments& arguments) {
  int status = kExitOk;
  std::optional<SourceFile> file = read_one_file("schema", arguments, status);
  if (!file) {
    return status;
  }
  Result<std::optional<std::string>> schema = runtime::json_schema_of_source(
      file->text, arguments.get("title").value_or("quarn types"), file->name);
  if (!schema.ok()) {
    print_error(schema.failure().message);
    return kExitFailure;
  }
  // A successful result may hold no schema; then nothing is printed and the status is still
  // `kExitOk`.
  if (schema.value()) {
    print(*schema.value() + "\n");
  }
  return kExitOk;
}

int inspect_command(const Arguments& arguments) {
  int status = kExitOk;
  std::optional<SourceFile> file = read_one_file("inspect", arguments, status);
  if (!file) {
    return status;
  }
  Result<std::string> declarations =
      runtime::inspect_json(file->text, arguments.get("name").value_or("Root"));
  if (!declarations.ok()) {
    print_error("quarn inspect: " + file->name + ": " + declarations.failure().message);
    return kExitFailure;
  }
  std::string text = declarations.value();
  // Adds a line feed only when the declarations lack one, so the output does not gain a blank
  // line.
  print(text.ends_with("\n") ? text : text + "\n");
  return kExitOk;
}

}  // namespace quarn::cli
