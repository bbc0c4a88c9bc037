// The shared loop for asyncio. One native thread drives one EventLoop for every run started by
// run_async or call_async; a run is a task tagged with its own RunHost, so its variables and log
// sink follow it however its tasks interleave with other runs', and cancelling it ends exactly
// its tasks. The thread takes the interpreter lock only to call into Python: to hand over a
// `log` line and to deliver an outcome.
#include "python/async_runs.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "python/blocking_run.h"
#include "python/conversions.h"
#include "python/values.h"
#include "runtime/net/event_loop.h"
#include "runtime/record/recordings_file.h"

namespace quarn::python {
namespace {

// `deliver` hands an outcome to its future on the future's own loop, unless the awaiting task
// gave up. `Outcome` is what run_async and call_async return: a coroutine (asyncio.create_task
// takes nothing else) that waits for the future. Whatever is thrown into it, from its first step
// on, cancels the future and so the run: a task cancelled before its first step never awaits
// the future, so a plain `async def` could not see that cancellation.
constexpr const char* kHelpers = R"py(
import collections.abc


def deliver(future, result, error):
    if not future.done():
        if error is not None:
            future.set_exception(error)
        else:
            future.set_result(result)


class Outcome(collections.abc.Coroutine):
    __slots__ = ("_future", "_waiting")

    def __init__(self, future):
        self._future = future
        self._waiting = None

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return self.send(None)

    def send(self, value):
        if self._waiting is None:
            self._waiting = self._future.__await__()
        return self._waiting.send(value)

    def throw(self, error, *rest):
        self._future.cancel()
        if self._waiting is None:
            self._waiting = self._future.__await__()
        if rest:
            return self._waiting.throw(error, *rest)
        return self._waiting.throw(error)

    def close(self):
        self._future.cancel()
)py";

// The namespace of the helpers, made when the module loads and kept for the life of the process.
PyObject* helpers = nullptr;

// A new reference to the helper function `name`.
PyObject* helper(const char* name) {
  PyObject* found = PyDict_GetItemString(helpers, name);  // borrowed
  Py_XINCREF(found);
  return found;
}

// One run handed to the shared loop. Its Python objects are released under the lock, from
// whichever thread lets go of it last.
struct Submission {
  RunRequest request;
  PyRef future;
  PyRef asyncio_loop;
  PendingPythonError pending;

  Submission() = default;
  Submission(const Submission&) = delete;
  Submission& operator=(const Submission&) = delete;
  ~Submission() {
    GilHold hold;
    request.log = PyRef();
    future = PyRef();
    asyncio_loop = PyRef();
    pending.clear();
  }
  const void* tag() const { return &request.host; }
};

class SharedLoop {
 public:
  // Starts the thread; throws std::system_error when it cannot.
  SharedLoop() {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
      throw std::system_error(errno, std::generic_category(), "cannot create an eventfd");
    }
    thread_ = std::thread([this] { serve(); });
  }

  void submit(std::shared_ptr<Submission> submission) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      incoming_.push_back(std::move(submission));
    }
    wake();
  }

  void cancel(std::shared_ptr<Submission> submission) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_.push_back(std::move(submission));
    }
    wake();
  }

  // Ends the thread, abandoning runs still going; called at interpreter exit, without the lock.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  void wake() {
    std::uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can go wrong with an eventfd.
    [[maybe_unused]] ssize_t written = ::write(wake_fd_, &one, sizeof one);
  }

  void serve() {
    runtime::EventLoop loop;
    loop.run_until_complete(accept(loop));
    loop.shutdown();
  }

  // The loop's own task: starts what was submitted and cancels what was cancelled.
  runtime::Task<void> accept(runtime::EventLoop& loop) {
    for (;;) {
      co_await loop.readable(wake_fd_);
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t read = ::read(wake_fd_, &count, sizeof count);
      std::vector<std::shared_ptr<Submission>> incoming, cancelled;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
          co_return;
        }
        incoming.swap(incoming_);
        cancelled.swap(cancelled_);
      }
      for (std::shared_ptr<Submission>& submission : incoming) {
        const void* tag = submission->tag();
        loop.spawn_tagged(run_one(std::move(submission)), tag);
      }
      for (const std::shared_ptr<Submission>& submission : cancelled) {
        loop.cancel_tagged(submission->tag());
      }
    }
  }

  static runtime::Task<void> run_one(std::shared_ptr<Submission> submission) {
    RunRequest& request = submission->request;
    runtime::BlockOutcome outcome = std::optional<runtime::Value>();
    bool raised = false;
    try {
      if (request.flow) {
        outcome = co_await runtime::run_flow(std::move(request.context), *request.flow,
                                             std::move(request.args));
      } else if (request.test) {
        outcome = co_await runtime::run_test(std::move(request.context), *request.test);
      } else {
        outcome = co_await runtime::run_main(std::move(request.context));
      }
    } catch (const PythonCallbackRaised&) {
      raised = true;
    } catch (const std::exception& error) {
      outcome = Failure{std::string("internal failure: ") + error.what()};
    }
    std::optional<Result<bool>> saved;
    if (request.recordings && request.recordings->size() > 0) {
      saved = runtime::save_recordings_file(*request.record, *request.recordings);
    }
    deliver(*submission, raised, outcome, saved);
  }

  static void deliver(Submission& submission, bool raised, const runtime::BlockOutcome& outcome,
                      const std::optional<Result<bool>>& saved) {
    GilHold hold;
    PyRef result;
    if (!raised && !submission.pending.has_error()) {
      if (saved && !saved->ok() && outcome.ok()) {
        raise_runtime_error(saved->failure().message);
      } else {
        result = PyRef(outcome_to_python(outcome));
      }
    }
    if (!result) {
      if (!submission.pending.has_error()) {
        submission.pending.capture();
      }
    }
    PyRef error;
    if (submission.pending.restore()) {
      PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
      PyErr_Fetch(&type, &value, &traceback);
      PyErr_NormalizeException(&type, &value, &traceback);
      if (traceback != nullptr && value != nullptr) {
        PyException_SetTraceback(value, traceback);
      }
      Py_XDECREF(type);
      Py_XDECREF(traceback);
      error = PyRef(value);
    }
    PyRef deliver_function(helper("deliver"));
    if (!deliver_function) {
      PyErr_Clear();
      return;
    }
    PyRef done(PyObject_CallMethod(submission.asyncio_loop.get(), "call_soon_threadsafe", "OOOO",
                                   deliver_function.get(), submission.future.get(),
                                   result ? result.get() : Py_None, error ? error.get() : Py_None));
    // A closed asyncio loop has nobody left to tell.
    PyErr_Clear();
  }

  int wake_fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Submission>> incoming_;
  std::vector<std::shared_ptr<Submission>> cancelled_;
  bool stopping_ = false;
};

SharedLoop* shared_loop = nullptr;  // started with the first asynchronous run, never freed

// A child made by fork has none of its parent's threads: its first asynchronous run starts a
// loop of its own (the parent's is left as it is, unused).
void forget_shared_loop_in_child() {
  shared_loop = nullptr;
}

PyObject* stop_shared_loop(PyObject*, PyObject*) {
  if (shared_loop != nullptr) {
    Py_BEGIN_ALLOW_THREADS shared_loop->stop();
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}

PyMethodDef kStopMethod = {"_stop_shared_loop", stop_shared_loop, METH_NOARGS, nullptr};

// The shared loop, started on first use; its thread is stopped when the interpreter exits.
SharedLoop* get_shared_loop() {
  if (shared_loop != nullptr) {
    return shared_loop;
  }
  PyRef atexit(PyImport_ImportModule("atexit"));
  PyRef stop(PyCFunction_New(&kStopMethod, nullptr));
  PyRef registered(atexit && stop ? PyObject_CallMethod(atexit.get(), "register", "O", stop.get())
                                  : nullptr);
  if (!registered) {
    return nullptr;
  }
  static const bool fork_handler_installed =
      pthread_atfork(nullptr, nullptr, forget_shared_loop_in_child) == 0;
  (void)fork_handler_installed;
  shared_loop = new SharedLoop();
  return shared_loop;
}

// The done-callback of a run's future: a cancelled future cancels the run.
PyObject* future_done(PyObject* capsule, PyObject* future) {
  PyRef cancelled(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) {
    return nullptr;
  }
  if (PyObject_IsTrue(cancelled.get()) == 1 && shared_loop != nullptr) {
    auto* held = static_cast<std::shared_ptr<Submission>*>(
        PyCapsule_GetPointer(capsule, "quarn.submission"));
    if (held != nullptr) {
      shared_loop->cancel(*held);
    }
  }
  Py_RETURN_NONE;
}

PyMethodDef kFutureDoneMethod = {"_run_done", future_done, METH_O, nullptr};

void release_capsule(PyObject* capsule) {
  delete static_cast<std::shared_ptr<Submission>*>(
      PyCapsule_GetPointer(capsule, "quarn.submission"));
}

}  // namespace

bool prepare_async_runs() {
  PyRef globals(PyDict_New());
  PyRef builtins(PyImport_ImportModule("builtins"));
  PyRef exec(builtins ? PyObject_GetAttrString(builtins.get(), "exec") : nullptr);
  PyRef done(globals && exec ? PyObject_CallFunction(exec.get(), "sO", kHelpers, globals.get())
                             : nullptr);
  if (!done) {
    return false;
  }
  helpers = globals.release();
  return true;
}

PyObject* start_async_run(RunRequest request) {
  PyRef asyncio(PyImport_ImportModule("asyncio"));
  PyRef running(asyncio ? PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr)
                        : nullptr);
  PyRef future(running ? PyObject_CallMethod(running.get(), "create_future", nullptr) : nullptr);
  if (!future) {
    return nullptr;
  }
  SharedLoop* loop = get_shared_loop();
  if (loop == nullptr) {
    return nullptr;
  }
  auto submission = std::make_shared<Submission>();
  submission->request = std::move(request);
  submission->future = PyRef(Py_NewRef(future.get()));
  submission->asyncio_loop = std::move(running);
  PendingPythonError* pending = &submission->pending;
  PyObject* log = submission->request.log.get();
  if (submission->request.routes_log) {
    submission->request.host.write_line = [pending, log](std::string_view line) {
      GilHold hold;
      if (!write_log_line(log, line)) {
        pending->capture();
        throw PythonCallbackRaised();
      }
    };
  }
  PyRef capsule(PyCapsule_New(new std::shared_ptr<Submission>(submission), "quarn.submission",
                              release_capsule));
  PyRef callback(capsule ? PyCFunction_New(&kFutureDoneMethod, capsule.get()) : nullptr);
  PyRef added(callback ? PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get())
                       : nullptr);
  if (!added) {
    return nullptr;
  }
  PyRef wrap(helper("Outcome"));
  PyRef awaitable(wrap ? PyObject_CallFunctionObjArgs(wrap.get(), future.get(), nullptr) : nullptr);
  if (!awaitable) {
    return nullptr;
  }
  loop->submit(std::move(submission));
  return awaitable.release();
}

}  // namespace quarn::python
