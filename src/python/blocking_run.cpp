// The blocking driver: one event loop on the calling thread, the interpreter lock released for
// as long as the loop runs.
#include "python/blocking_run.h"

#include <chrono>
#include <functional>

#include "python/conversions.h"
#include "python/values.h"
#include "runtime/record/recordings_file.h"

namespace quarn::python {
namespace {

// Zero until note_main_thread() fills it in; run_blocking compares the calling thread's ident with
// it to decide whether a run checks for signals.
unsigned long main_thread_id = 0;

// How often a run on the main thread looks for pending signals while it waits.
constexpr std::chrono::milliseconds kSignalCheckPeriod{50};

}  // namespace

void note_main_thread() {
  PyRef threading(PyImport_ImportModule("threading"));
  PyRef main(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr);
  PyRef ident(main ? PyObject_GetAttrString(main.get(), "ident") : nullptr);
  // The threading module is asked first because the importing thread need not be the main one; the
  // calling thread's ident is only the fallback when a lookup step failed, and the error that step
  // left is cleared below.
  main_thread_id = ident ? PyLong_AsUnsignedLong(ident.get()) : PyThread_get_thread_ident();
  PyErr_Clear();
}

PendingPythonError::~PendingPythonError() {
  clear();
}

void PendingPythonError::clear() {
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(traceback_);
  type_ = value_ = traceback_ = nullptr;
}

void PendingPythonError::capture() {
  // A non-null type_ marks an exception as kept. A later one is cleared rather than left set, so
  // it cannot surface in unrelated Python calls.
  if (type_ != nullptr) {
    PyErr_Clear();
    return;
  }
  PyErr_Fetch(&type_, &value_, &traceback_);
}

bool PendingPythonError::restore() {
  if (type_ == nullptr) {
    return false;
  }
  // PyErr_Restore takes over the three references, so the fields are nulled without a decref;
  // otherwise clear() would release them a second time.
  PyErr_Restore(type_, value_, traceback_);
  type_ = value_ = traceback_ = nullptr;
  return true;
}

bool write_log_line(PyObject* log, std::string_view line) {
  if (log != nullptr) {
    PyRef text(to_python_str(line));
    PyRef done(text ? PyObject_CallFunctionObjArgs(log, text.get(), nullptr) : nullptr);
    // The callable's return value is dropped; only a null result, meaning it raised, counts as
    // failure.
    return static_cast<bool>(done);
  }
  PyObject* out = PySys_GetObject("stdout");  // borrowed
  if (out == nullptr || out == Py_None) {
    return true;  // no standard output to write to, as print() would find
  }
  std::string text(line);
  // The line feed joins the text before the call, so each log line is a single write() on the
  // stream.
  text.push_back('\n');
  PyRef str(to_python_str(text));
  PyRef done(str ? PyObject_CallMethod(out, "write", "O", str.get()) : nullptr);
  return static_cast<bool>(done);
}

std::optional<runtime::BlockOutcome> run_blocking(RunRequest request) {
  PendingPythonError pending;
  PyObject* log = request.log.get();  // kept alive by `request`
  if (request.routes_log) {
    request.host.write_line = [&pending, log](std::string_view line) {
      GilHold hold;
      if (!write_log_line(log, line)) {
        pending.capture();
        throw PythonCallbackRaised();
      }
    };
  }
  // PyErr_CheckSignals runs the pending Python handlers and returns -1 when one raises; the
  // exception is kept in `pending` while the C++ throw unwinds the run.
  runtime::RunWatch watch{kSignalCheckPeriod, [&pending] {
                            GilHold hold;
                            if (PyErr_CheckSignals() < 0) {
                              pending.capture();
                              throw PythonCallbackRaised();
                            }
                          }};
  // Python runs signal handlers only on its main thread, so other threads pass no watch.
  bool handles_signals = PyThread_get_thread_ident() == main_thread_id;
  // Moves the arguments out of `request`, so it can start a run only once.
  auto entry = [&request](std::shared_ptr<const runtime::RunContext> context) {
    if (request.flow) {
      return runtime::run_flow(std::move(context), *request.flow, std::move(request.args));
    }
    if (request.test) {
      return runtime::run_test(std::move(context), *request.test);
    }
    return runtime::run_main(std::move(context));
  };

  std::optional<runtime::BlockOutcome> outcome;
  std::exception_ptr internal;
  std::optional<Result<bool>> saved;
  // From here to PyEval_RestoreThread, Python may be touched only under a GilHold, and exceptions
  // are caught so that the restore is reached.
  PyThreadState* released = PyEval_SaveThread();
  {
    runtime::RunHostScope scope(&request.host);
    try {
      outcome =
          runtime::drive_run(std::move(request.context), entry, handles_signals ? &watch : nullptr);
    } catch (const PythonCallbackRaised&) {
      // The exception itself is in `pending`.
    } catch (...) {
      internal = std::current_exception();
    }
    // What was recorded is kept even when the run failed or was interrupted, so the responses
    // fetched so far can be replayed.
    if (request.recordings && request.recordings->size() > 0) {
      try {
        saved = runtime::save_recordings_file(*request.record, *request.recordings);
      } catch (...) {
        internal = std::current_exception();
      }
    }
  }
  PyEval_RestoreThread(released);

  // A kept Python exception outranks an internal failure, which outranks a failed save.
  if (pending.restore()) {
    return std::nullopt;
  }
  if (internal) {
    raise_internal_failure("run", internal);
    return std::nullopt;
  }
  // A save failure is raised only when the run itself succeeded; a failed run returns its own
  // outcome, so its message is not hidden.
  if (saved && !saved->ok() && outcome && outcome->ok()) {
    raise_runtime_error(saved->failure().message);
    return std::nullopt;
  }
  return outcome;
}

PyObject* outcome_to_python(const runtime::BlockOutcome& outcome) {
  if (!outcome.ok()) {
    return raise_runtime_error(outcome.failure().message);
  }
  if (!outcome.value()) {
    Py_RETURN_NONE;
  }
  return to_python_value(*outcome.value());
}

}  // namespace quarn::python
