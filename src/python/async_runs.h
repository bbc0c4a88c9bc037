// Runs awaited from asyncio: every run started by run_async or call_async goes to one shared
// event loop on a native thread of its own (started with the first such run), whatever the
// number of runs or asyncio loops; the outcome reaches the awaiting asyncio loop through
// call_soon_threadsafe. Cancelling the awaiting task aborts the run: its pending requests are
// abandoned and their connections closed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/run_request.h"

namespace quarn::python {

// Makes the small Python helpers the asynchronous runs use; called when the module loads.
// False with an exception set on failure.
bool prepare_async_runs();

// Hands `request` to the shared loop and returns a coroutine that yields its result, bound to
// the running asyncio loop (RuntimeError when none runs). Needs the lock.
PyObject* start_async_run(RunRequest request);

}  // namespace quarn::python
