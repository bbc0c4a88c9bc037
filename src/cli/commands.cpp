// The table of commands with their help texts and options.
#include "cli/commands.h"

#include "cli/source_file.h"

namespace quarn::cli {
namespace {

// Holds the command table and the argument helpers that entry points share. Each row of the table
// ties a name to its help text, a span of option specs and the function to run, and commands()
// hands the table out as a read-only view. The helpers turn parsed arguments into a source file, a
// list of paths or redactions. Where one of them fails, it prints the message itself, stores
// kExitUsage in the caller's status and returns nothing, so the caller only has to return that
// status.
constexpr OptionSpec kCheckOptions[] = {{"format", 0, true}};
constexpr OptionSpec kExplainOptions[] = {{"format", 0, true}};
// The last field is true where the help shows a value, as in `--record CASSETTE`, and false for a
// bare flag such as `--json`. The entries carry no mark for `--redact` being repeatable or for the
// choice between `--record` and `--replay`; those rules stand only in the help text here.
constexpr OptionSpec kRunOptions[] = {
    {"record", 0, true}, {"replay", 0, true}, {"json", 0, false}, {"redact", 0, true}};
// This is the one entry in these tables with a short form: the 'k' in the second field stands for
// `-k`, while the other entries hold 0 there.
constexpr OptionSpec kTestOptions[] = {{"k", 'k', true},
                                       {"replay", 0, true},
                                       {"junit-xml", 0, true},
                                       {"format", 0, true},
                                       {"redact", 0, true}};
constexpr OptionSpec kSchemaOptions[] = {{"title", 0, true}};
constexpr OptionSpec kInspectOptions[] = {{"name", 0, true}};
// Both are flags without a value, and they can be given together: `quarn fmt` then prints the diff
// and also names the file that would change.
constexpr OptionSpec kFmtOptions[] = {{"check", 0, false}, {"diff", 0, false}};
// The defaults quoted in the help, such as 1024 connections or 30s, are not part of these specs.
// Changing a default therefore means changing the help text by hand as well.
constexpr OptionSpec kServeOptions[] = {{"host", 0, true},
                                        {"port", 0, true},
                                        {"server", 0, true},
                                        {"workers", 0, true},
                                        {"max-body", 0, true},
                                        {"request-timeout", 0, true},
                                        {"max-connections", 0, true},
                                        {"log-format", 0, true},
                                        {"header-timeout", 0, true},
                                        {"idle-timeout", 0, true},
                                        {"drain-timeout", 0, true}};

// Rows are filled by position in the field order of Command: name, summary, help, options, run.
// Name, summary and help are all string views, so swapping two of them still compiles and shows up
// only in the output. The option spans point at the arrays above, which live as long as the
// program, so nothing is copied. A new option has to be added both to its array and to the help
// text, because neither is derived from the other. `lsp` passes {} and so has an empty option
// span.
constexpr Command kCommands[] = {
    {"check", "report the diagnostics of programs",
     "usage: quarn check [--format text|json] PATH...\n"
     "\n"
     "Parse and check each program and report its diagnostics (errors and warnings) with source\n"
     "excerpts on standard error. A directory stands for every `*.qn` file below it, in sorted\n"
     "order; `-` reads a program from standard input.\n"
     "\n"
     "options:\n"
     "  --format text  diagnostics as text on standard error (the default)\n"
     "  --format json  one JSON document on standard output (docs/schemas/check.schema.json)\n"
     "  --color WHEN   colour: auto (on a terminal, unless NO_COLOR is set), always, never\n"
     "\n"
     "exit status: 0 no errors (warnings allowed), 1 some program has errors, 2 usage error\n",
     kCheckOptions, check_command},
    {"explain", "show the execution plan and request cost",
     "usage: quarn explain [--format text|dot|json] FILE\n"
     "\n"
     "Show the inferred execution plan of a program: for the script, every flow, route and\n"
     "test, the waves of operations that run together and the static request cost.\n"
     "\n"
     "options:\n"
     "  --format text  the plan as a report (the default)\n"
     "  --format dot   the plan as a Graphviz graph, e.g. `quarn explain --format dot p.qn |\n"
     "                 dot -Tsvg > plan.svg`\n"
     "  --format json  the plans as JSON (docs/schemas/explain.schema.json)\n"
     "\n"
     "exit status: 0 shown, 1 the program has errors, 2 usage error\n",
     kExplainOptions, explain_command},
    {"run", "run a program's script and print its result",
     "usage: quarn run [--record CASSETTE | --replay CASSETTE] [--redact NAME]... [--json] FILE\n"
     "\n"
     "Run the top-level script of a program against the live services and print its result\n"
     "(nothing when the script produces none). `log` lines go to standard output as they run.\n"
     "\n"
     "options:\n"
     "  --record CASSETTE  also store every live response in the recordings file CASSETTE\n"
     "                     (entries already in it are kept unless recorded again)\n"
     "  --replay CASSETTE  answer every fetch from the recordings file CASSETTE; no network\n"
     "  --redact NAME      write `<NAME>` for the value of environment variable NAME in the\n"
     "                     cassette's keys, bodies and messages, and in failure messages;\n"
     "                     replay computes keys the same way (repeatable)\n"
     "  --json             print the result as JSON (`null` when there is none)\n"
     "\n"
     "exit status: 0 success, 1 the program has errors or the run failed, 2 usage error or a\n"
     "bad recordings file\n",
     kRunOptions, run_command},
    {"test", "run the tests of programs",
     "usage: quarn test [-k SUBSTRING] [--replay CASSETTE] [--junit-xml PATH]\n"
     "                  [--format text|json] [--redact NAME]... PATH...\n"
     "\n"
     "Run every `test` declaration of each program, each with its own `using mock` endpoints, a\n"
     "fresh environment and a fresh HTTP client, all of a program concurrently. Prints one line\n"
     "per test in declaration order, then \"N passed, M failed\". A directory stands for every\n"
     "`*.qn` file below it, in sorted order.\n"
     "\n"
     "options:\n"
     "  -k SUBSTRING       run only the tests whose description contains SUBSTRING\n"
     "  --replay CASSETTE  answer every fetch from the recordings file CASSETTE\n"
     "  --junit-xml PATH   also write a JUnit XML report to PATH (a program that does not\n"
     "                     compile is reported as a failed test case)\n"
     "  --format json      the outcomes as JSON on standard output\n"
     "                     (docs/schemas/test.schema.json)\n"
     "  --redact NAME      write `<NAME>` for the value of environment variable NAME in keys\n"
     "                     looked up in the cassette and in failure messages (repeatable)\n"
     "\n"
     "exit status: 0 every test passed, 1 a test failed or a program has errors, 2 usage\n"
     "error or a bad recordings file, 5 no test ran (none declared, or none matched -k)\n",
     kTestOptions, test_command},
    {"schema", "export declared types as JSON Schema",
     "usage: quarn schema [--title TITLE] FILE\n"
     "\n"
     "Print the program's `type` and `contract` declarations as a JSON Schema document\n"
     "(nothing when it declares none).\n"
     "\n"
     "options:\n"
     "  --title TITLE  the document's title (default \"quarn types\")\n"
     "\n"
     "exit status: 0 success, 1 the program does not parse, 2 usage error\n",
     kSchemaOptions, schema_command},
    {"inspect", "infer type declarations from a JSON sample",
     "usage: quarn inspect [--name NAME] SAMPLE.json\n"
     "\n"
     "Print quarn `type` declarations that describe a JSON document, e.g. a captured response.\n"
     "\n"
     "options:\n"
     "  --name NAME  the name of the root type (default \"Root\")\n"
     "\n"
     "exit status: 0 success, 1 the sample is not JSON, 2 usage error\n",
     kInspectOptions, inspect_command},
    {"fmt", "rewrite programs in the canonical layout",
     "usage: quarn fmt [--check] [--diff] PATH...\n"
     "\n"
     "Rewrite each program in the one canonical layout, keeping its comments. A directory\n"
     "stands for every `*.qn` file below it; `-` formats standard input to standard output.\n"
     "Only white space changes, so the program means what it meant. A program with syntax\n"
     "errors is reported and left alone.\n"
     "\n"
     "options:\n"
     "  --check  change nothing; name every file that would change\n"
     "  --diff   change nothing; print what would change as a unified diff\n"
     "\n"
     "exit status: 0 success, 1 a program has syntax errors or (with --check) would change,\n"
     "2 usage error\n",
     kFmtOptions, fmt_command},
    {"serve", "serve the program's `server` routes over HTTP",
     "usage: quarn serve [--host H] [--port P] [--server NAME] [--workers N] [--max-body SIZE]\n"
     "                   [--request-timeout D] [--max-connections N] [--log-format text|json]\n"
     "                   FILE\n"
     "\n"
     "Serve the routes of the program's `server` declarations as an HTTP/1.1 service, one\n"
     "startup line and then one access-log line per request on standard error. A route under\n"
     "a server with a `base` setting is served below that path. SIGTERM or SIGINT stop it:\n"
     "no new connections, the requests in flight finish (up to --drain-timeout), exit 0.\n"
     "\n"
     "options:\n"
     "  --host H               the address to listen on (default 127.0.0.1)\n"
     "  --port P               the port (default: the server's `port` setting, else 8080;\n"
     "                         0 picks a free one)\n"
     "  --server NAME          serve only this server; a program with several servers needs\n"
     "                         it unless each declares its own `port`\n"
     "  --workers N            N processes sharing the port (default 1); one that crashes is\n"
     "                         started again\n"
     "  --max-body SIZE        largest request body, e.g. 1MiB (the default), 64k; more: 413\n"
     "  --request-timeout D    longest run of one request (default 30s); more: 504\n"
     "  --max-connections N    open connections per worker (default 1024); more: 503\n"
     "  --header-timeout D     time to receive a whole request (default 10s)\n"
     "  --idle-timeout D       a kept-alive connection may idle this long (default 15s)\n"
     "  --drain-timeout D      how long a stop waits for requests in flight (default 10s)\n"
     "  --log-format FORMAT    access log as text (the default) or json, one object a line\n"
     "\n"
     "exit status: 0 after a stop, 1 the program has errors or cannot listen, 2 usage error\n",
     kServeOptions, serve_command},
    {"lsp",
     "serve editors as a language server on stdio",
     "usage: quarn lsp\n"
     "\n"
     "Speak the Language Server Protocol on standard input and output: diagnostics, hover,\n"
     "go to definition, completion, formatting and document symbols for quarn programs.\n"
     "Editors start it; see editors/vscode in the source tree.\n"
     "\n"
     "exit status: 0 after a clean shutdown, 1 otherwise\n",
     {},
     lsp_command},
};

}  // namespace

// The returned span refers to the static table, so callers may keep it, and the string views
// inside it, for the whole run.
std::span<const Command> commands() {
  // The span takes its length from the array type, so a new row needs no count to be updated.
  return kCommands;
}

// Gathers the values of every `--redact` given, not just one, because the option is repeatable.
// Only the option tables of `run` and `test` declare it.
runtime::Redactions redactions_of(const Arguments& arguments) {
  return runtime::Redactions::from_environment(arguments.all("redact"));
}

// Reads the single program of a command that takes exactly one FILE. `status` is written only on
// failure, so the caller sets it beforehand and reads it when the result is empty, as
// explain_command does.
std::optional<SourceFile> read_one_file(std::string_view command, const Arguments& arguments,
                                        int& status) {
  // Checking for exactly one argument comes first because the code below indexes positionals[0].
  // It also stops extra files from being silently ignored: no argument gives "missing FILE", and
  // three give "expected one FILE, got 3".
  if (arguments.positionals.size() != 1) {
    status = usage_error(
        command, arguments.positionals.empty()
                     ? "missing FILE"
                     : "expected one FILE, got " + std::to_string(arguments.positionals.size()));
    return std::nullopt;
  }
  // From here on there is exactly one positional, so index 0 exists.
  Result<SourceFile> file = read_source_file(arguments.positionals[0]);
  if (!file.ok()) {
    // The command line was well formed but the file could not be read, so the message is printed
    // directly, without the pointer to `--help` that usage_error adds.
    print_error("quarn " + std::string(command) + ": " + file.failure().message);
    // An unreadable file counts as wrong use (2) rather than as a failed program (1), so scripts
    // can tell it from a program with errors.
    status = kExitUsage;
    return std::nullopt;
  }
  // The local Result is about to go away, so its contents are moved into the optional instead of
  // copying the whole source text.
  return std::move(file.value());
}

// The counterpart of read_one_file for commands that take several PATH arguments. It returns names
// only and does not open the programs for the caller, and it treats `status` the same way:
// untouched on success, kExitUsage on failure.
std::optional<std::vector<std::string>> program_paths(std::string_view command,
                                                      const Arguments& arguments, int& status) {
  // With no arguments there is nothing to expand, and stopping here keeps a bare command from
  // passing as a successful run over zero files.
  if (arguments.positionals.empty()) {
    status = usage_error(command, "missing FILE");
    return std::nullopt;
  }
  // The whole argument list is expanded in one call with one result, so a single bad path means no
  // paths at all. `quarn fmt` does not use this helper; it expands path by path and carries on
  // after a failure.
  Result<std::vector<std::string>> paths = expand_source_paths(arguments.positionals);
  if (!paths.ok()) {
    print_error("quarn " + std::string(command) + ": " + paths.failure().message);
    // As in read_one_file, a path that cannot be expanded ends with status 2, after its own
    // message and without the `--help` hint.
    status = kExitUsage;
    return std::nullopt;
  }
  return std::move(paths.value());
}

// Returning the status lets a caller report and leave in one statement, as in `return
// usage_error("fmt", "missing PATH")`.
int usage_error(std::string_view command, const std::string& message) {
  // For command `explain` and message "missing FILE" this prints "quarn explain: missing FILE",
  // then on the next line "Try `quarn explain --help`.". The view is turned into a std::string
  // first because the concatenation needs one.
  print_error("quarn " + std::string(command) + ": " + message + "\nTry `quarn " +
              std::string(command) + " --help`.");
  return kExitUsage;
}

}  // namespace quarn::cli
