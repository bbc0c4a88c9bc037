// Driving a run on the calling thread with the interpreter lock released. The lock is taken
// back only to call into Python: to hand a `log` line to its callable or to sys.stdout, and, on
// the main thread, every 50 ms to let pending signal handlers run, so Ctrl-C raises
// KeyboardInterrupt within that time and aborts every pending request of the run.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <optional>
#include <string_view>

#include "python/run_request.h"
#include "runtime/run.h"

namespace quarn::python {

// Notes the calling thread as the one that handles signals; called when the module loads.
void note_main_thread();

// An exception raised by Python code that a run called back into, kept while the run is
// unwound without the lock and raised again afterwards. Fetch and restore need the lock.
class PendingPythonError {
 public:
  PendingPythonError() = default;
  PendingPythonError(const PendingPythonError&) = delete;
  PendingPythonError& operator=(const PendingPythonError&) = delete;
  ~PendingPythonError();
  // Takes the current exception, unless one is already kept (the first one wins).
  void capture();
  bool has_error() const { return type_ != nullptr; }
  // Raises the kept exception again; false when none is kept.
  bool restore();
  // Drops the kept exception, if any.
  void clear();

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// What a run's callbacks throw through the runtime to end the run once Python code raised.
struct PythonCallbackRaised : std::exception {
  const char* what() const noexcept override { return "a Python callback raised an exception"; }
};

// Holds the interpreter lock for the scope, from any thread.
class GilHold {
 public:
  GilHold() : state_(PyGILState_Ensure()) {}
  ~GilHold() { PyGILState_Release(state_); }
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  PyGILState_STATE state_;
};

// Writes the `log` line `line` to `log` (called with the line) or, when `log` is null, to
// sys.stdout with a line feed. Needs the lock; false with an exception set when Python raised.
bool write_log_line(PyObject* log, std::string_view line);

// Runs `request` to its end on this thread; needs the lock on entry and holds it again on
// return. The run's outcome, or nothing with an exception set (the log callable raised,
// KeyboardInterrupt, a recordings file that could not be saved, an internal failure).
std::optional<runtime::BlockOutcome> run_blocking(RunRequest request);

// The Python result of `outcome`: its value converted, None when it produced none, or
// RuntimeError with the failure message.
PyObject* outcome_to_python(const runtime::BlockOutcome& outcome);

}  // namespace quarn::python
