// The subcommands of the `quarn` command. Each reads its already parsed arguments, does its
// work through the library and returns the process exit status: 0 success, 1 the program or
// data failed (errors, a failed run or test), 2 the command was used wrongly (unknown option,
// missing or unreadable file, bad recordings file), 5 `quarn test` ran no test. Results go to
// standard output; diagnostics and failure messages to standard error.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/arguments.h"
#include "cli/source_file.h"
#include "runtime/record/recording.h"

namespace quarn::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoTests = 5;

struct Command {
  std::string_view name;
  std::string_view summary;  // one line for `quarn --help`
  std::string_view help;     // the whole text of `quarn NAME --help`
  std::span<const OptionSpec> options;
  int (*run)(const Arguments& arguments);
};

// Every command, in the order `quarn --help` lists them.
std::span<const Command> commands();

// Reports a usage problem of `command` on standard error and returns kExitUsage.
int usage_error(std::string_view command, const std::string& message);

// The one FILE argument of `command`, read; otherwise reports the usage problem (no file,
// several, unreadable), sets `status` to kExitUsage and gives nothing.
std::optional<SourceFile> read_one_file(std::string_view command, const Arguments& arguments,
                                        int& status);

// The program files named by the PATH arguments of `command` (directories expanded);
// otherwise reports the usage problem (none given, an empty or unreadable directory), sets
// `status` to kExitUsage and gives nothing.
std::optional<std::vector<std::string>> program_paths(std::string_view command,
                                                      const Arguments& arguments, int& status);

// The values of the environment variables named by the `--redact` options of `arguments`.
runtime::Redactions redactions_of(const Arguments& arguments);

// The commands' entry points.
int check_command(const Arguments& arguments);
int explain_command(const Arguments& arguments);
int run_command(const Arguments& arguments);
int test_command(const Arguments& arguments);
int schema_command(const Arguments& arguments);
int inspect_command(const Arguments& arguments);
int fmt_command(const Arguments& arguments);
int lsp_command(const Arguments& arguments);
int serve_command(const Arguments& arguments);

}  // namespace quarn::cli
