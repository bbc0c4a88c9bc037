// certifi located through the import system's finders (importlib.util.find_spec), which find
// the package without running any of its code.
#include "python/certifi.h"

#include <filesystem>
#include <string>

#include "python/py_ref.h"
#include "runtime/net/ca_bundle.h"

namespace quarn::python {

void note_installed_certifi() {
  if (!runtime::find_system_ca_bundle().empty()) {
    return;
  }
  PyRef util(PyImport_ImportModule("importlib.util"));
  PyRef found(util ? PyObject_CallMethod(util.get(), "find_spec", "s", "certifi") : nullptr);
  PyRef origin(found && found.get() != Py_None ? PyObject_GetAttrString(found.get(), "origin")
                                               : nullptr);
  Py_ssize_t size = 0;
  const char* text = origin && PyUnicode_Check(origin.get())
                         ? PyUnicode_AsUTF8AndSize(origin.get(), &size)
                         : nullptr;
  if (text != nullptr) {
    // origin is certifi/__init__.py; the bundle lies beside it.
    std::filesystem::path origin_path(std::string(text, static_cast<std::size_t>(size)));
    runtime::note_certifi_bundle((origin_path.parent_path() / "cacert.pem").string());
  }
  PyErr_Clear();
}

}  // namespace quarn::python
