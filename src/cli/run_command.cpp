// `quarn run [--record CASSETTE | --replay CASSETTE] FILE`: runs the script and prints its
// result.
#include "cli/commands.h"
#include "runtime/recordings_file.h"
#include "runtime/run.h"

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

  runtime::RunMode mode;
  std::shared_ptr<runtime::RecordingStore> recordings;
  if (record || replay) {
    // Recording adds to what the cassette already holds; replaying needs it to exist.
    Result<std::shared_ptr<runtime::RecordingStore>> loaded =
        runtime::load_recordings_file(record ? *record : *replay, record.has_value());
    if (!loaded.ok()) {
      print_error("quarn run: " + loaded.failure().message);
      return kExitUsage;
    }
    recordings = loaded.value();
    if (record) {
      mode.node = runtime::RunMode::Record{recordings};
    } else {
      mode.node = runtime::RunMode::Replay{recordings};
    }
  }

  Result<std::optional<std::string>> result =
      runtime::run_source(file->text, file->name, std::move(mode));
  // What was recorded is saved even when the run failed later on, so that the responses
  // fetched so far can be replayed; a program that never compiled recorded nothing.
  if (record && recordings->size() > 0) {
    Result<bool> saved = runtime::save_recordings_file(*record, *recordings);
    if (!saved.ok()) {
      print_error("quarn run: " + saved.failure().message);
      status = kExitUsage;
    }
  }
  if (!result.ok()) {
    print_error(result.failure().message);
    return kExitFailure;
  }
  if (result.value()) {
    print(*result.value() + "\n");
  }
  return status;
}

}  // namespace quarn::cli
