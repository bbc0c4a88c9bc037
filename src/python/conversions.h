// Conversions between the system's results and Python objects, and the mapping of failures to
// exceptions: a Failure becomes RuntimeError with its message, an escaped C++ exception becomes
// SystemError (MemoryError for exhausted memory), so nothing unwinds into the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::python {

// A new str holding the UTF-8 `text`; invalid bytes are replaced rather than failing.
PyObject* to_python_str(std::string_view text);

// A new list of str, one per element of `texts`, in order.
PyObject* to_python_list(const std::vector<std::string>& texts);

// The str of `text`, or None when it is absent.
PyObject* to_python_optional_str(const std::optional<std::string>& text);

// Raises RuntimeError with the single argument `message`; returns nullptr for the caller.
PyObject* raise_runtime_error(std::string_view message);

// Raises the exception for a C++ exception that escaped `function`; returns nullptr.
PyObject* raise_internal_failure(const char* function, std::exception_ptr failure);

// Runs `body` (which returns a new reference or nullptr with an exception set) and turns any
// C++ exception into a Python exception.
template <typename Body>
PyObject* guarded(const char* function, Body&& body) {
  try {
    return body();
  } catch (...) {
    return raise_internal_failure(function, std::current_exception());
  }
}

}  // namespace quarn::python
