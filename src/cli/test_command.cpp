// `quarn test [-k SUBSTRING] [--replay CASSETTE] [--junit-xml PATH] FILE`: runs the tests.
#include <cstdio>
#include <fstream>

#include "analysis/driver.h"
#include "cli/commands.h"
#include "cli/junit_xml.h"
#include "runtime/http_live_transport.h"
#include "runtime/recordings_file.h"
#include "runtime/test_runner.h"
#include "syntax/render.h"

namespace quarn::cli {
namespace {

std::string millis(std::chrono::nanoseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(duration.count()) / 1e6);
  return text;
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  return file && file.write(text.data(), static_cast<std::streamsize>(text.size())) &&
         file.flush();
}

}  // namespace

int test_command(const Arguments& arguments) {
  int status = kExitOk;
  std::optional<SourceFile> file = read_one_file("test", arguments, status);
  if (!file) {
    return status;
  }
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
    options.mode.node = runtime::RunMode::Replay{loaded.value()};
  }

  analysis::CompileOutcome compiled = analysis::compile_source(file->text);
  if (auto* diagnostics = std::get_if<std::vector<syntax::Diagnostic>>(&compiled)) {
    print_error(syntax::render_diagnostics(*diagnostics, file->text, file->name));
    return kExitFailure;
  }
  Result<std::vector<runtime::TestOutcome>> outcomes =
      runtime::run_tests(std::get<analysis::CheckedProgram>(compiled), options);
  if (!outcomes.ok()) {
    print_error("quarn test: " + outcomes.failure().message);
    return kExitFailure;
  }

  std::size_t passed = 0;
  std::string report;
  for (const runtime::TestOutcome& outcome : outcomes.value()) {
    passed += outcome.passed ? 1 : 0;
    report += (outcome.passed ? "PASS  " : "FAIL  ") + outcome.name + " (" +
              millis(outcome.duration) + ")";
    report += outcome.passed ? "\n" : ": " + outcome.message + "\n";
  }
  const std::size_t failed = outcomes.value().size() - passed;
  report += std::to_string(passed) + " passed, " + std::to_string(failed) + " failed\n";
  print(report);

  if (std::optional<std::string> junit = arguments.get("junit-xml")) {
    if (!write_file(*junit, junit_xml(file->name, outcomes.value()))) {
      print_error("quarn test: cannot write `" + *junit + "`");
      return kExitUsage;
    }
  }
  return failed > 0 ? kExitFailure : kExitOk;
}

}  // namespace quarn::cli
