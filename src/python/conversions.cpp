// Result conversion and failure mapping at the Python boundary.
#include "python/conversions.h"

#include <cstdio>
#include <cstdlib>

#include "python/py_ref.h"

namespace quarn::python {

// Turns C++ results into new Python references, and failures into a pending exception with a
// nullptr return, so a binding can return either outcome directly. List and optional conversion
// both go through the string conversion, whose "replace" handler keeps malformed UTF-8 from
// raising.
PyObject* to_python_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* to_python_list(const std::vector<std::string>& texts) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) {
    return nullptr;
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyObject* item = to_python_str(texts[i]);
    // PyList_SetItem takes over the item even when it fails, so no release is needed here; the
    // PyRef drops the partly filled list.
    if (item == nullptr ||
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item) < 0) {  // steals `item`
      return nullptr;
    }
  }
  return list.release();
}

PyObject* to_python_optional_str(const std::optional<std::string>& text) {
  if (!text) {
    Py_RETURN_NONE;
  }
  return to_python_str(*text);
}

PyObject* raise_runtime_error(std::string_view message) {
  PyRef text(to_python_str(message));
  // If the text could not be built, that error is already pending and is the one the caller sees.
  if (text) {
    PyErr_SetObject(PyExc_RuntimeError, text.get());
  }
  return nullptr;
}

PyObject* raise_internal_failure(const char* function, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_Format(PyExc_SystemError, "internal failure in quarn.%s: %s", function, error.what());
  } catch (...) {
    PyErr_Format(PyExc_SystemError, "internal failure in quarn.%s", function);
  }
  // Raising the exception must not fail in turn; if it did, the interpreter state is unknown.
  if (!PyErr_Occurred()) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
  return nullptr;
}

}  // namespace quarn::python
