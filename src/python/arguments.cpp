// Argument binding with the interpreter's usual wording for argument errors.
#include "python/arguments.h"

#include <string>

#include "python/py_ref.h"

namespace quarn::python {
namespace {

// The text of attribute `name` of `type` when it is a str, else empty.
std::string type_attribute(PyObject* type, const char* name) {
  PyRef value(PyObject_GetAttrString(type, name));
  Py_ssize_t size = 0;
  const char* text =
      value && PyUnicode_Check(value.get()) ? PyUnicode_AsUTF8AndSize(value.get(), &size) : nullptr;
  PyErr_Clear();
  return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(size));
}

// The name the interpreter's own messages give the type of `object` (its C-level name, which
// the stable ABI hides): `module.Name` for a type defined in C outside the builtins, `Name`
// for builtins and for classes (mutable heap types). A mutable type made in C from a PyType_Spec
// shows its bare name.
std::string type_name(PyObject* object) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  std::string name = type_attribute(type, "__name__");
  unsigned long flags = PyType_GetFlags(Py_TYPE(object));
  if ((flags & Py_TPFLAGS_HEAPTYPE) != 0 && (flags & Py_TPFLAGS_IMMUTABLETYPE) == 0) {
    return name;
  }
  std::string module = type_attribute(type, "__module__");
  return module.empty() || module == "builtins" ? name : module + "." + name;
}

// The UTF-8 text of `object`, which must be a str; a str holding lone surrogates cannot be
// encoded and raises UnicodeEncodeError.
bool str_text(const char* function, const Parameter& parameter, PyObject* object,
              std::string_view* out) {
  if (!PyUnicode_Check(object)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %.200s", function,
                 parameter.name, type_name(object).c_str());
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) {
    return false;
  }
  *out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

}  // namespace

bool bind_str_arguments(const char* function, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, const Parameter* parameters, std::size_t count,
                        std::string_view* out) {
  PyObject* bound[2] = {nullptr, nullptr};
  auto positional = static_cast<std::size_t>(nargs);
  if (positional > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu argument%s (%zd given)", function, count,
                 count == 1 ? "" : "s", nargs);
    return false;
  }
  for (std::size_t i = 0; i < positional; ++i) {
    bound[i] = args[i];
  }
  Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);  // borrowed; keyword names are always str
    const char* key_text = PyUnicode_AsUTF8AndSize(key, nullptr);
    if (key_text == nullptr) {
      return false;
    }
    std::size_t index = count;
    for (std::size_t i = 0; i < count; ++i) {
      if (std::string_view(parameters[i].name) == key_text) {
        index = i;
      }
    }
    if (index == count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", function,
                   key_text);
      return false;
    }
    if (bound[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                   parameters[index].name);
      return false;
    }
    bound[index] = args[nargs + k];
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (bound[i] == nullptr) {
      if (!parameters[i].default_value) {
        PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function,
                     parameters[i].name, i + 1);
        return false;
      }
      out[i] = *parameters[i].default_value;
      continue;
    }
    if (!str_text(function, parameters[i], bound[i], &out[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace quarn::python
