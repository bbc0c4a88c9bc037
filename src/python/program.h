// quarn.Program: a compiled program as a Python object. Immutable, hashed by identity, shared
// freely between threads (each run works on its own copy of the run state), and pickled as its
// source text and name, which are compiled again on load.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "python/compiled_program.h"

namespace quarn::python {

// Creates the type and adds it to `module` as `Program`; false with an exception set.
bool add_program_type(PyObject* module);

// A new Program object holding `program`.
PyObject* new_program(std::shared_ptr<const CompiledProgram> program);

// quarn.compile(src, name="<python>"): the module function.
PyObject* compile_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace quarn::python
