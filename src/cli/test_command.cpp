// `quarn test [-k SUBSTRING] [--replay CASSETTE] [--junit-xml PATH] [--format text|json]
// [--redact NAME]... PATH...`: runs the tests of every program named.
#include <cstdio>
#include <fstream>

#include "analysis/driver.h"
#include "cli/commands.h"
#include "cli/json_output.h"
#include "cli/junit_xml.h"
#include "cli/terminal.h"
#include "frontend/program_run.h"
#include "runtime/eval/test_runner.h"
#include "runtime/net/http_live_transport.h"
#include "runtime/record/recordings_file.h"
#include "syntax/render.h"

namespace quarn::cli {
namespace {

// Runs the tests of each named program and reports them as text or JSON, and as JUnit XML on
// request. `test_command` settles the options once, then hands each readable file to
// `test_one_program`, which compiles it, runs its tests and adds the results to one shared
// `TestRun`. Text results appear program by program, while JSON results are gathered and printed
// as a single document after the loop. The exit status is worked out last from the counts and
// flags in `TestRun`, so one bad program does not keep the others from running.
std::string millis(std::chrono::nanoseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(duration.count()) / 1e6);
  return text;
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  // The explicit flush brings out a write error, such as a full disk, while it can still be
  // returned; the destructor's own flush would drop it.
  return file && file.write(text.data(), static_cast<std::streamsize>(text.size())) && file.flush();
}

// The report lines of one program's outcomes.
std::string report_lines(const std::vector<runtime::TestOutcome>& outcomes) {
  const bool color = stdout_has_color();
  std::string report;
  for (const runtime::TestOutcome& outcome : outcomes) {
    report +=
        outcome.passed ? painted("PASS", Paint::Green, color) : painted("FAIL", Paint::Red, color);
    report += "  " + outcome.name + " (" + millis(outcome.duration) + ")";
    report += outcome.passed ? "\n" : ": " + outcome.message + "\n";
  }
  return report;
}

// Everything one run of the command found, over all its programs.
struct TestRun {
  // Filled in both output formats, because the JUnit report can be asked for with either.
  std::vector<JunitSuite> suites;
  std::vector<JsonValue> tests_json;
  std::vector<JsonValue> diagnostics_json;
  std::size_t passed = 0;
  std::size_t failed = 0;
  // Also set when `run_tests` fails as a whole, which leads to the same exit status.
  bool compile_failed = false;
  bool usage_failed = false;
};

// Compiles and tests the program `file`, adding what happened to `run`.
void test_one_program(const SourceFile& file, runtime::TestRunOptions options, bool json,
                      const runtime::Redactions& redactions, bool show_name, TestRun& run) {
  JunitSuite suite{file.name, {}, std::nullopt};
  analysis::CompileOutcome compiled = analysis::compile_source(file.text);
  if (auto* diagnostics = std::get_if<std::vector<syntax::Diagnostic>>(&compiled)) {
    run.compile_failed = true;
    // Rendered apart from the terminal's version below, which is given the colour choice; this
    // text goes into the XML report.
    suite.compile_errors = syntax::render_diagnostics(*diagnostics, file.text, file.name);
    if (json) {
      append_diagnostics_json(*diagnostics, file.text, file.name, run.diagnostics_json);
    } else {
      print_error(
          syntax::render_diagnostics(*diagnostics, file.text, file.name, stderr_has_color()));
    }
    run.suites.push_back(std::move(suite));
    return;
  }
  const auto& program = std::get<analysis::CheckedProgram>(compiled);
  // Counted with the same options the run gets, so the name filter applies to the total as well.
  Progress progress(runtime::count_selected_tests(program, options));
  // `options` is this function's own copy, so the callback's reference to the local `progress`
  // does not reach the next program.
  options.on_finished = [&progress](const runtime::TestOutcome&) { progress.step(); };
  Result<std::vector<runtime::TestOutcome>> outcomes = runtime::run_tests(program, options);
  // Erases the progress line before anything else is printed, so no report or error lands on top
  // of it.
  progress.finish();
  if (!outcomes.ok()) {
    print_error("quarn test: " + outcomes.failure().message);
    run.compile_failed = true;
    return;
  }
  for (runtime::TestOutcome& outcome : outcomes.value()) {
    // Redacted in place before any output is built, so the JSON, the text report and the JUnit
    // suite all carry the redacted message.
    outcome.message = redactions.apply(std::string_view(outcome.message));
    (outcome.passed ? run.passed : run.failed) += 1;
    if (json) {
      run.tests_json.push_back(test_outcome_json(file.name, outcome));
    }
  }
  // A program in which no test was selected prints nothing, not even its name.
  if (!json && !outcomes.value().empty()) {
    print((show_name ? painted(file.name, Paint::Bold, stdout_has_color()) + "\n" : "") +
          report_lines(outcomes.value()));
  }
  // Moved only now, because the report above still reads the outcomes.
  suite.outcomes = std::move(outcomes.value());
  run.suites.push_back(std::move(suite));
}

}  // namespace

int test_command(const Arguments& arguments) {
  const std::string format = arguments.get("format").value_or("text");
  if (format != "text" && format != "json") {
    return usage_error("test", "unknown format `" + format + "` (expected `text` or `json`)");
  }
  int status = kExitOk;
  std::optional<std::vector<std::string>> paths = program_paths("test", arguments, status);
  if (!paths) {
    return status;
  }
  const runtime::Redactions redactions = redactions_of(arguments);
  runtime::TestRunOptions options;
  options.name_filter = arguments.get("k").value_or("");
  options.make_transport = runtime::make_http_transport;
  if (std::optional<std::string> replay = arguments.get("replay")) {
    Result<std::shared_ptr<runtime::RecordingStore>> loaded =
        runtime::load_recordings_file(*replay, false);
    if (!loaded.ok()) {
      print_error("quarn test: " + loaded.failure().message);
      return kExitUsage;
    }
    loaded.value()->set_redactions(redactions);
    options.mode.node = runtime::RunMode::Replay{loaded.value()};
  }

  const bool json = format == "json";
  TestRun run;
  // An unreadable file is noted and skipped. Its error goes to standard error, which keeps
  // standard output a single JSON document in that format.
  for (const std::string& path : *paths) {
    Result<SourceFile> file = read_source_file(path);
    if (!file.ok()) {
      print_error("quarn test: " + file.failure().message);
      run.usage_failed = true;
      continue;
    }
    test_one_program(file.value(), options, json, redactions, paths->size() > 1, run);
  }

  if (json) {
    print(json_text(make_object({
        JsonMember{"tests", JsonValue{JsonValue::Array{std::move(run.tests_json)}}},
        JsonMember{"diagnostics", JsonValue{JsonValue::Array{std::move(run.diagnostics_json)}}},
        JsonMember{"passed", JsonValue{static_cast<std::int64_t>(run.passed)}},
        JsonMember{"failed", JsonValue{static_cast<std::int64_t>(run.failed)}},
    })));
  } else {
    const bool color = stdout_has_color();
    // A zero count stays plain, so `0 failed` is not shown in red.
    print(painted(std::to_string(run.passed) + " passed", Paint::Green, color && run.passed > 0) +
          ", " +
          painted(std::to_string(run.failed) + " failed", Paint::Red, color && run.failed > 0) +
          "\n");
  }
  if (std::optional<std::string> junit = arguments.get("junit-xml")) {
    // Written before the exit status is chosen, so a run with failures still leaves its report. A
    // failed write ends with `kExitUsage` whatever the tests did.
    if (!write_file(*junit, junit_xml(run.suites))) {
      print_error("quarn test: cannot write `" + *junit + "`");
      return kExitUsage;
    }
  }
  // The order sets the precedence: with one unreadable file and one failed test the status is
  // `kExitUsage`, not `kExitFailure`.
  if (run.usage_failed) {
    return kExitUsage;
  }
  if (run.compile_failed || run.failed > 0) {
    return kExitFailure;
  }
  // Failures have returned already, so no passes here means that nothing ran at all.
  if (run.passed == 0) {
    print_error("quarn test: no test ran" +
                std::string(options.name_filter.empty()
                                ? ""
                                : " (none matched `-k " + options.name_filter + "`)"));
    return kExitNoTests;
  }
  return kExitOk;
}

}  // namespace quarn::cli
