// Value conversion at the Python boundary. The result classes are plain Python classes, defined
// when the module loads: small immutable records need no C-level type.
#include "python/values.h"

#include <cmath>
#include <unordered_set>
#include <utility>
#include <vector>

#include "python/conversions.h"
#include "python/py_ref.h"

namespace quarn::python {
namespace {

using runtime::Value;

// Borrowed from the module, which keeps them alive for the life of the process.
PyObject* ok_class = nullptr;
PyObject* err_class = nullptr;

// Runs once, through add_result_classes. Each `__init__` stores its fields with
// `object.__setattr__` because the class's own `__setattr__` always raises. `__reduce__` makes
// pickling and copying call the constructor again; the default route would restore the slots by
// plain assignment, which raises. Equality requires the exact class, and the class is part of the
// hash, so `Ok(1)` and `1` stay distinct. Hashing raises TypeError when a held value is
// unhashable, such as a list.
constexpr const char* kResultClasses = R"py(
class Ok:
    """The success of a fallible result, holding `value`."""

    __slots__ = ("value",)
    __match_args__ = ("value",)

    def __init__(self, value):
        object.__setattr__(self, "value", value)

    def __setattr__(self, name, value):
        raise AttributeError("quarn.Ok is immutable")

    def __delattr__(self, name):
        raise AttributeError("quarn.Ok is immutable")

    def __eq__(self, other):
        if type(other) is not Ok:
            return NotImplemented
        return self.value == other.value

    def __hash__(self):
        return hash((Ok, self.value))

    def __repr__(self):
        return f"quarn.Ok({self.value!r})"

    def __reduce__(self):
        return (Ok, (self.value,))


class Err:
    """The failure of a fallible result: an error `kind` ("NotFound", "Timeout", ...), its
    `message`, the HTTP `status` when a response gave it, and the `payload` the error carries."""

    __slots__ = ("kind", "message", "status", "payload")
    __match_args__ = ("kind", "message", "status", "payload")

    def __init__(self, kind, message="", status=None, payload=None):
        if not isinstance(kind, str) or not isinstance(message, str):
            raise TypeError("quarn.Err() kind and message must be str")
        if status is not None and (type(status) is not int or not 0 <= status <= 65535):
            raise TypeError("quarn.Err() status must be None or an int from 0 to 65535")
        for name, value in zip(self.__slots__, (kind, message, status, payload)):
            object.__setattr__(self, name, value)

    def __setattr__(self, name, value):
        raise AttributeError("quarn.Err is immutable")

    def __delattr__(self, name):
        raise AttributeError("quarn.Err is immutable")

    def _fields(self):
        return (self.kind, self.message, self.status, self.payload)

    def __eq__(self, other):
        if type(other) is not Err:
            return NotImplemented
        return self._fields() == other._fields()

    def __hash__(self):
        return hash((Err,) + self._fields())

    def __repr__(self):
        return "quarn.Err({!r}, {!r}, {!r}, {!r})".format(*self._fields())

    def __reduce__(self):
        return (Err, self._fields())
)py";

// Where a conversion is inside an argument: the parameter, then `[i]` and `.key` steps.
class ValuePath {
 public:
  explicit ValuePath(const std::string& parameter) : text_(parameter) {}
  const std::string& text() const { return text_; }
  // Returns the length of the text before the step, which the caller hands back to `pop`. From
  // `users`, index 3 gives `users[3]` and returns 5; key `id` then gives `users[3].id` and returns
  // 8, and `pop(8)` leads back to `users[3]`.
  std::size_t push_index(Py_ssize_t index) {
    std::size_t mark = text_.size();
    text_ += "[" + std::to_string(index) + "]";
    return mark;
  }
  std::size_t push_key(std::string_view key) {
    std::size_t mark = text_.size();
    // A key that reads as a plain name is written `.id`; any other, such as `first name`, becomes
    // `["first name"]`, so that the step stays recognizable in the message.
    if (is_identifier(key)) {
      text_.append(".").append(key);
    } else {
      text_.append("[\"").append(key).append("\"]");
    }
    return mark;
  }
  void pop(std::size_t mark) { text_.resize(mark); }

 private:
  // ASCII letters, digits and underscore only, with no leading digit. The empty key and keys with
  // accented letters therefore take the bracketed form.
  static bool is_identifier(std::string_view key) {
    if (key.empty() || (key[0] >= '0' && key[0] <= '9')) {
      return false;
    }
    for (char c : key) {
      bool word =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!word) {
        return false;
      }
    }
    return true;
  }
  std::string text_;
};

// The type name Python's own messages would show for `object`.
std::string type_name_of(PyObject* object) {
  PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  const char* text =
      name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
  // Clears whatever a failed lookup left behind, since the caller is about to raise its own error
  // and needs only a printable name; `object` stands in. The text belongs to `name`, so it is
  // copied before that reference goes.
  PyErr_Clear();
  return text == nullptr ? std::string("object") : std::string(text);
}

// Always returns false, so a conversion can raise and leave in one statement: `return fail(...)`.
bool fail(PyObject* type, const ValuePath& path, const std::string& what) {
  PyErr_Format(type, "argument `%s`: %s", path.text().c_str(), what.c_str());
  return false;
}

// Converts one argument by recursive descent, with the path and the set of open containers shared
// by all levels. A failure returns at once without undoing either, so a converter must not be used
// again after one; from_python_value makes a new one per call.
class Converter {
 public:
  explicit Converter(const std::string& parameter) : path_(parameter) {}

  // `depth` is the level of `object` itself, starting at 1: in `[[1]]` the outer list is level 1,
  // the inner one 2 and the number 3. The check comes before any descent, so it also bounds the
  // recursion on the C++ stack. `out` is written only on success.
  bool convert(PyObject* object, Value& out, std::size_t depth) {
    if (depth > runtime::kMaxValueDepth) {
      return fail(PyExc_ValueError, path_,
                  "nests deeper than " + std::to_string(runtime::kMaxValueDepth) + " levels");
    }
    if (object == Py_None) {
      out = Value::Null{};
      return true;
    }
    // Must come before the int test: bool is a subclass of int in Python, so True would otherwise
    // arrive as the integer 1.
    if (PyBool_Check(object)) {
      out = Value::Bool{object == Py_True};
      return true;
    }
    if (PyLong_Check(object)) {
      return convert_int(object, out);
    }
    if (PyFloat_Check(object)) {
      double number = PyFloat_AsDouble(object);
      if (!std::isfinite(number)) {
        return fail(PyExc_ValueError, path_, "a float must be finite, not " + repr_of(object));
      }
      out = Value::Float{number};
      return true;
    }
    if (PyUnicode_Check(object)) {
      return convert_str(object, out);
    }
    // Tuples and lists both become a quarn list, so a tuple that is passed in and handed back out
    // returns as a Python list.
    if (PyList_Check(object) || PyTuple_Check(object)) {
      return convert_sequence(object, out, depth);
    }
    if (PyDict_Check(object)) {
      return convert_dict(object, out, depth);
    }
    // Needs the class pointers that add_result_classes sets. Instances of subclasses are accepted
    // as well.
    if (PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(ok_class))) {
      return convert_ok(object, out, depth);
    }
    if (PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(err_class))) {
      return convert_err(object, out, depth);
    }
    return fail(PyExc_TypeError, path_,
                "quarn cannot take a value of type " + type_name_of(object));
  }

 private:
  // Runs the object's own `__repr__`, which may be arbitrary Python code and may raise; a failure
  // is cleared and shown as `?`, so that the conversion error is the one reported.
  static std::string repr_of(PyObject* object) {
    PyRef repr(PyObject_Repr(object));
    const char* text = repr ? PyUnicode_AsUTF8AndSize(repr.get(), nullptr) : nullptr;
    PyErr_Clear();
    return text == nullptr ? std::string("?") : std::string(text);
  }

  bool convert_int(PyObject* object, Value& out) {
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(object, &overflow);
    // An int out of range sets only this flag and no exception, so one is raised here: 2**63 is
    // the first positive value refused, while -2**63 still fits.
    if (overflow != 0) {
      return fail(PyExc_OverflowError, path_, "int does not fit in 64 bits");
    }
    // -1 is both a valid number and the error return, so only a pending exception tells the two
    // apart.
    if (number == -1 && PyErr_Occurred()) {
      return false;
    }
    out = Value::Int{static_cast<std::int64_t>(number)};
    return true;
  }

  bool convert_str(PyObject* object, Value& out) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (text == nullptr) {
      // Replaces Python's encoding error with one that names the path.
      PyErr_Clear();
      return fail(PyExc_ValueError, path_, "str holds a lone surrogate, which UTF-8 cannot hold");
    }
    // The explicit size keeps embedded NUL characters: `"a\0b"` stays three bytes long.
    out = runtime::make_string(std::string(text, static_cast<std::size_t>(size)));
    return true;
  }

  // A container on the path being converted again is a cycle; it would never end.
  bool enter(PyObject* container) {
    // Holds only the containers still open on the current path, since each is erased once
    // converted. The same list used twice side by side, as in `[a, a]`, is therefore accepted,
    // while a list appended to itself is refused.
    if (!active_.insert(container).second) {
      return fail(PyExc_ValueError, path_, "contains itself");
    }
    return true;
  }

  bool convert_sequence(PyObject* object, Value& out, std::size_t depth) {
    if (!enter(object)) {
      return false;
    }
    bool is_list = PyList_Check(object);
    Py_ssize_t size = is_list ? PyList_Size(object) : PyTuple_Size(object);
    std::vector<Value> items;
    items.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      // A list may shrink while an element's conversion runs Python code (a __repr__); the size
      // is read again each time.
      Py_ssize_t now = is_list ? PyList_Size(object) : size;
      if (i >= now) {
        break;
      }
      // Both calls return a borrowed reference. The extra count held by `held` keeps the item
      // alive if Python code run during its conversion removes it from the list.
      PyObject* item = is_list ? PyList_GetItem(object, i) : PyTuple_GetItem(object, i);
      Py_XINCREF(item);
      PyRef held(item);
      std::size_t mark = path_.push_index(i);
      Value converted;
      if (item == nullptr || !convert(item, converted, depth + 1)) {
        return false;
      }
      path_.pop(mark);
      items.push_back(std::move(converted));
    }
    // Reached on success only; from here on the same object may appear again elsewhere in the
    // argument.
    active_.erase(object);
    out = runtime::make_list(std::move(items));
    return true;
  }

  bool convert_dict(PyObject* object, Value& out, std::size_t depth) {
    if (!enter(object)) {
      return false;
    }
    PyRef items(PyDict_Items(object));  // a snapshot: conversion may not change the dict's size
    if (!items) {
      return false;
    }
    Py_ssize_t size = PyList_Size(items.get());
    std::vector<runtime::MapEntry> entries;
    entries.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      // The pair, key and item are borrowed, but the snapshot in `items` owns them until the
      // function returns. That also keeps `key_view` valid, which points into the key's own UTF-8
      // buffer.
      PyObject* pair = PyList_GetItem(items.get(), i);
      PyObject* key = PyTuple_GetItem(pair, 0);
      PyObject* item = PyTuple_GetItem(pair, 1);
      // Checked before the key joins the path, so the message names the dict and describes the key
      // by type and repr.
      if (!PyUnicode_Check(key)) {
        return fail(PyExc_TypeError, path_,
                    "dict keys must be str, not " + type_name_of(key) + " (" + repr_of(key) + ")");
      }
      Py_ssize_t key_size = 0;
      const char* key_text = PyUnicode_AsUTF8AndSize(key, &key_size);
      if (key_text == nullptr) {
        PyErr_Clear();
        return fail(PyExc_ValueError, path_, "a key holds a lone surrogate");
      }
      std::string_view key_view(key_text, static_cast<std::size_t>(key_size));
      std::size_t mark = path_.push_key(key_view);
      Value converted;
      if (!convert(item, converted, depth + 1)) {
        return false;
      }
      path_.pop(mark);
      entries.push_back(runtime::MapEntry{runtime::MapKey(key_view), std::move(converted)});
    }
    active_.erase(object);
    out = Value::Map::from_entries(std::move(entries));
    return true;
  }

  // The wrapper counts as a level of its own: in `Ok(Ok(1))` the number is at level 3. An error
  // inside is reported under `.value`.
  bool convert_ok(PyObject* object, Value& out, std::size_t depth) {
    PyRef inner(PyObject_GetAttrString(object, "value"));
    if (!inner) {
      return false;
    }
    std::size_t mark = path_.push_key("value");
    Value converted;
    if (!convert(inner.get(), converted, depth + 1)) {
      return false;
    }
    path_.pop(mark);
    out = runtime::make_ok(std::move(converted));
    return true;
  }

  bool convert_err(PyObject* object, Value& out, std::size_t depth) {
    PyRef kind(PyObject_GetAttrString(object, "kind"));
    // Each attribute is fetched only if the one before succeeded, so no Python call is made with
    // an exception pending, and the single test of `payload` covers all four.
    PyRef message(kind ? PyObject_GetAttrString(object, "message") : nullptr);
    PyRef status(message ? PyObject_GetAttrString(object, "status") : nullptr);
    PyRef payload(status ? PyObject_GetAttrString(object, "payload") : nullptr);
    if (!payload) {
      return false;
    }
    runtime::ErrorValue error;
    Value text;
    std::size_t mark = path_.push_key("kind");
    if (!convert_str(kind.get(), text)) {
      return false;
    }
    error.kind = std::move(text.as<Value::String>()->text);
    path_.pop(mark);
    mark = path_.push_key("message");
    if (!convert_str(message.get(), text)) {
      return false;
    }
    error.message = std::move(text.as<Value::String>()->text);
    path_.pop(mark);
    // None leaves the status absent, and likewise the payload below; to_python_value turns an
    // absent one back into None.
    if (status.get() != Py_None) {
      long code = PyLong_AsLong(status.get());
      if (code == -1 && PyErr_Occurred()) {
        return false;
      }
      error.status = static_cast<std::uint16_t>(code);  // the class keeps it within 0..65535
    }
    if (payload.get() != Py_None) {
      mark = path_.push_key("payload");
      Value converted;
      if (!convert(payload.get(), converted, depth + 1)) {
        return false;
      }
      path_.pop(mark);
      error.payload = std::move(converted);
    }
    out = runtime::make_err(std::move(error));
    return true;
  }

  ValuePath path_;
  std::unordered_set<PyObject*> active_;
};

}  // namespace

// Executes the class source with the module's dictionary as its globals. The classes thereby
// become module attributes, and the names `Ok` and `Err` inside their methods resolve there. Must
// succeed before any value is converted in either direction.
bool add_result_classes(PyObject* module) {
  PyRef builtins(PyImport_ImportModule("builtins"));
  PyRef exec(builtins ? PyObject_GetAttrString(builtins.get(), "exec") : nullptr);
  PyObject* namespace_dict = PyModule_GetDict(module);  // borrowed
  if (!exec || namespace_dict == nullptr) {
    return false;
  }
  PyRef done(PyObject_CallFunction(exec.get(), "sO", kResultClasses, namespace_dict));
  if (!done) {
    return false;
  }
  // Borrowed references: the module's dictionary owns the classes.
  ok_class = PyDict_GetItemString(namespace_dict, "Ok");
  err_class = PyDict_GetItemString(namespace_dict, "Err");
  return ok_class != nullptr && err_class != nullptr;
}

bool from_python_value(PyObject* object, const std::string& parameter, Value& out) {
  // A new converter per argument starts with an empty set of open containers, and the argument
  // itself is level 1.
  return Converter(parameter).convert(object, out, 1);
}

// Returns a new reference, or null with a Python exception set. Containers are built recursively,
// and a failing element releases the partly built result through its PyRef.
PyObject* to_python_value(const Value& value) {
  if (value.is<Value::Null>()) {
    Py_RETURN_NONE;
  }
  if (const auto* boolean = value.as<Value::Bool>()) {
    return PyBool_FromLong(boolean->value);
  }
  if (const auto* integer = value.as<Value::Int>()) {
    return PyLong_FromLongLong(integer->value);
  }
  if (const auto* number = value.as<Value::Float>()) {
    return PyFloat_FromDouble(number->value);
  }
  if (const auto* string = value.as<Value::String>()) {
    return to_python_str(string->text);
  }
  if (const auto* duration = value.as<Value::Duration>()) {
    return PyLong_FromUnsignedLongLong(duration->millis);
  }
  if (const auto* list = value.as<Value::List>()) {
    PyRef result(PyList_New(static_cast<Py_ssize_t>(list->items.size())));
    // If the list could not be allocated, the loop is skipped and `release` returns null, passing
    // the error on. The map branch does the same.
    for (std::size_t i = 0; result && i < list->items.size(); ++i) {
      PyObject* item = to_python_value(list->items[i]);
      // PyList_SetItem takes over the reference to `item` even when it fails, so `item` must not
      // be released here.
      if (item == nullptr || PyList_SetItem(result.get(), static_cast<Py_ssize_t>(i), item) < 0) {
        return nullptr;
      }
    }
    return result.release();
  }
  if (const auto* map = value.as<Value::Map>()) {
    PyRef result(PyDict_New());
    for (std::size_t i = 0; result && i < map->entries.size(); ++i) {
      // Unlike the list call, PyDict_SetItem takes its own references, so key and item are held in
      // PyRefs and released after each turn.
      PyRef key(to_python_str(map->entries[i].key.view()));
      PyRef item(key ? to_python_value(map->entries[i].value) : nullptr);
      if (!item || PyDict_SetItem(result.get(), key.get(), item.get()) < 0) {
        return nullptr;
      }
    }
    return result.release();
  }
  if (const auto* ok = value.as<Value::Ok>()) {
    PyRef inner(to_python_value(*ok->value));
    return inner ? PyObject_CallFunctionObjArgs(ok_class, inner.get(), nullptr) : nullptr;
  }
  // Every other kind has returned by now; std::get throws if a kind is added to Value without a
  // branch above.
  const runtime::ErrorValue& error = *std::get<Value::Err>(value.node).error;
  PyRef kind(to_python_str(error.kind));
  PyRef message(to_python_str(error.message));
  PyRef status(error.status ? PyLong_FromLong(*error.status) : Py_NewRef(Py_None));
  PyRef payload(error.payload ? to_python_value(*error.payload) : Py_NewRef(Py_None));
  // Must precede the call: its argument list ends at the first null, so a failed field would
  // silently cut the arguments short.
  if (!kind || !message || !status || !payload) {
    return nullptr;
  }
  return PyObject_CallFunctionObjArgs(err_class, kind.get(), message.get(), status.get(),
                                      payload.get(), nullptr);
}

}  // namespace quarn::python
