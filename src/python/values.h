// Python values to quarn values and back, for flow arguments and run results. Arguments arrive
// as data, never as program text. A value that quarn cannot hold raises TypeError (an
// unsupported type, a non-str key), OverflowError (an int beyond 64 bits) or ValueError (a float
// that is not finite, a container holding itself, nesting too deep), each naming the parameter
// and the path inside the argument (`users[3].id`).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "runtime/eval/value.h"

namespace quarn::python {

// Creates the result classes `Ok` and `Err` in `module`; false with an exception set on failure.
bool add_result_classes(PyObject* module);

// The quarn value of the Python object `object`, passed as parameter `parameter`, into `out`.
// On failure a Python exception is set and false is returned.
bool from_python_value(PyObject* object, const std::string& parameter, runtime::Value& out);

// A new Python object for `value`: None, bool, int, float, str, list, dict, quarn.Ok or
// quarn.Err. A Duration becomes its milliseconds, as in JSON.
PyObject* to_python_value(const runtime::Value& value);

}  // namespace quarn::python
