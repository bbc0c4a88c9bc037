// `quarn run [--record CASSETTE | --replay CASSETTE] [--redact NAME]... [--json] FILE`: runs
// the script and prints its result.
#include "cli/commands.h"
#include "cli/stop_signals.h"
#include "frontend/program_run.h"
#include "runtime/eval/value_json.h"
#include "runtime/record/recordings_file.h"

namespace quarn::cli {

int run_command(const Arguments& arguments) {
  const std::optional<std::string> record = arguments.get("record");
  const std::optional<std::string> replay = arguments.get("replay");
  if (record && replay) {
    return usage_error("run", "`--record` and `--replay` cannot be used together");
  }
  int status = kExitOk;
  std::optional<SourceFile> file = read_one_file("run", arguments, status);
  if (!file) {
    return status;
  }
  const runtime::Redactions redactions = redactions_of(arguments);

  runtime::RunMode mode;
  std::shared_ptr<runtime::RecordingStore> recordings;
  if (record || replay) {
    // A cassette to record into may be missing but must not be damaged; one to replay from
    // must exist.
    Result<std::shared_ptr<runtime::RecordingStore>> loaded =
        runtime::load_recordings_file(record ? *record : *replay, record.has_value());
    if (!loaded.ok()) {
      print_error("quarn run: " + loaded.failure().message);
      return kExitUsage;
    }
    // A recording run starts empty and merges what it captured into the file at the end, so
    // entries other recorders saved meanwhile are kept.
    recordings = record ? std::make_shared<runtime::RecordingStore>() : loaded.value();
    recordings->set_redactions(redactions);
    if (record) {
      mode.node = runtime::RunMode::Record{recordings};
    } else {
      mode.node = runtime::RunMode::Replay{recordings};
    }
  }

  StopWatch stop;
  std::optional<Result<std::optional<runtime::Value>>> outcome;
  try {
    outcome = runtime::run_source_value(file->text, file->name, std::move(mode), &stop.watch);
  } catch (const StopRequested&) {
    // Aborted by Ctrl-C or SIGTERM: saved below like a failed run, then ended by the signal.
  }
  // What was recorded is saved even when the run failed later on or was stopped, so that the
  // responses fetched so far can be replayed; a program that never compiled recorded nothing.
  if (record && recordings->size() > 0) {
    Result<bool> saved = runtime::save_recordings_file(*record, *recordings);
    if (!saved.ok()) {
      print_error("quarn run: " + saved.failure().message);
      status = kExitUsage;
    }
  }
  if (!outcome || StopWatch::exit_status() != 0) {
    print_error("quarn run: interrupted");
    return StopWatch::exit_status();
  }
  const Result<std::optional<runtime::Value>>& result = *outcome;
  if (!result.ok()) {
    print_error(redactions.apply(result.failure().message));
    return kExitFailure;
  }
  const std::optional<runtime::Value>& value = result.value();
  if (arguments.has("json")) {
    print((value ? runtime::value_to_json(*value) : std::string("null")) + "\n");
  } else if (value) {
    print(runtime::result_text(*value) + "\n");
  }
  return status;
}

}  // namespace quarn::cli
