// Argument binding for the module's functions: positional-or-keyword str parameters, some with
// defaults, bound from a vectorcall argument array with CPython-style TypeError messages that
// name the parameter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string_view>

namespace quarn::python {

struct Parameter {
  const char* name;
  std::optional<std::string_view> default_value;  // absent for a required parameter
};

// Binds `args`/`nargs`/`kwnames` of function `function` to `parameters` (at most 2), writing
// each str's UTF-8 text into `out`. The views stay valid while the argument objects live, that
// is for the whole call. On failure a Python exception is set and false is returned.
bool bind_str_arguments(const char* function, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, const Parameter* parameters, std::size_t count,
                        std::string_view* out);

}  // namespace quarn::python
