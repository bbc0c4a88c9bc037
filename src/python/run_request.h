// A run asked for from Python, made ready under the interpreter lock: the keyword options of
// Program.run and Program.call read and checked, the flow's arguments bound, converted and
// validated, the variables the run may read snapshotted, the recordings file loaded and the run
// context built. Nothing in a RunRequest needs the lock afterwards except `log`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "python/compiled_program.h"
#include "python/py_ref.h"
#include "runtime/record/recording.h"
#include "runtime/run.h"
#include "runtime/run_host.h"

namespace quarn::python {

struct RunRequest {
  std::shared_ptr<const runtime::RunContext> context;
  std::optional<std::string> flow;  // the flow to call; none: the top-level script
  std::optional<std::size_t> test;  // or the index of the test to run
  std::vector<runtime::Value> args;
  runtime::RunHost host;              // the variables; write_line is the driver's business
  bool routes_log = true;             // false: lines go straight to standard output
  PyRef log;                          // the callable for `log` lines; null: sys.stdout
  std::optional<std::string> record;  // the recordings file a recording run saves to
  std::shared_ptr<runtime::RecordingStore> recordings;
};

// The keyword options shared by run and call, as passed (null when not given).
struct RunOptionObjects {
  PyObject* env = nullptr;
  PyObject* mocks = nullptr;
  PyObject* record = nullptr;
  PyObject* replay = nullptr;
  PyObject* log = nullptr;
};

// The names of those options, in the order the signatures list them.
inline constexpr const char* kRunOptionNames[] = {"env", "mocks", "record", "replay", "log"};

// Stores the value of option `name` in `options`; false when `name` is not an option.
bool set_run_option(RunOptionObjects& options, std::string_view name, PyObject* value);

// A snapshot of the process environment with `overrides` (a str-to-str mapping, or null) laid
// over it. Needs the interpreter lock, which every change to os.environ holds as well.
std::shared_ptr<const std::unordered_map<std::string, std::string, NameHash, std::equal_to<>>>
snapshot_variables(PyObject* overrides);

// Prepares a run of `program`'s script (`flow` and `test` empty), of its flow `flow` with the
// positional `args` and the keyword arguments `kwargs` (names and values), or of its test
// number `test` with that test's mocks, under `options`. Raises and
// returns nothing when anything is wrong: TypeError for a wrongly typed option or a binding
// error, ValueError for an invalid argument or an unknown flow or mock, RuntimeError for a bad
// recordings file.
std::optional<RunRequest> prepare_request(
    const std::shared_ptr<const CompiledProgram>& program, const char* method,
    const std::optional<std::string>& flow, const std::vector<PyObject*>& args,
    const std::vector<std::pair<std::string, PyObject*>>& kwargs, const RunOptionObjects& options,
    std::optional<std::size_t> test = std::nullopt);

}  // namespace quarn::python
