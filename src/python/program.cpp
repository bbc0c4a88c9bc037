// The Program type: attribute getters, explain and schema, and the run entries' argument
// handling. Runs themselves are driven by blocking_run (run, call) and async_runs (run_async,
// call_async).
#include "python/program.h"

#include <string>
#include <utility>
#include <vector>

#include "analysis/explain.h"
#include "python/arguments.h"
#include "python/async_runs.h"
#include "python/blocking_run.h"
#include "python/conversions.h"
#include "python/py_ref.h"
#include "python/run_request.h"
#include "syntax/printer.h"
#include "tools/json_schema.h"

namespace quarn::python {
namespace {

// Wraps a shared, constant compiled program for Python. compile_function compiles with the
// interpreter lock released and new_program wraps the result; getters, explain and schema then
// read it through compiled_of. The run entries sort their arguments with parse_call, let
// prepare_request build a request, and either block on it or hand it to the async side. Python
// allocates the object as raw memory and runs no C++ constructor, so it holds a plain pointer to a
// heap shared_ptr. add_program_type must run first, since new_program allocates from the type it
// stores.
struct ProgramObject {
  PyObject_HEAD
      // Owned; allocated by new_program, freed by the deallocator.
      std::shared_ptr<const CompiledProgram>* compiled;
};

PyTypeObject* program_type = nullptr;  // owned by the module

// The cast relies on self being a Program, which holds because callers are the type's own slots,
// methods and getters. The reference stays valid only as long as self does.
const std::shared_ptr<const CompiledProgram>& compiled_of(PyObject* self) {
  return *reinterpret_cast<ProgramObject*>(self)->compiled;
}

// The order matters. The type is read before the object's memory goes, the shared_ptr is deleted
// while the object can still be read, and the type is released last, because an instance of a heap
// type holds a reference to it. Runs that copied the shared_ptr keep the program alive.
void program_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<ProgramObject*>(self)->compiled;
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);
}

// A program named demo with flows a and b shows as "<quarn.Program demo flows: a b>"; one without
// flows shows as "<quarn.Program demo>".
PyObject* program_repr(PyObject* self) {
  const CompiledProgram& program = *compiled_of(self);
  std::string text = "<quarn.Program " + program.name;
  if (!program.flows.empty()) {
    text += " flows:";
    for (const FlowSignature& flow : program.flows) {
      text += " " + flow.name;
    }
  }
  return to_python_str(text + ">");
}

PyObject* get_source(PyObject* self, void*) {
  return to_python_str(compiled_of(self)->source);
}

PyObject* get_name(PyObject* self, void*) {
  return to_python_str(compiled_of(self)->name);
}

// The list is only a stepping stone: a tuple is returned so that the caller cannot change it, and
// the PyRef drops the list afterwards.
PyObject* get_warnings(PyObject* self, void*) {
  const std::vector<std::string>& warnings = compiled_of(self)->warnings;
  PyRef list(to_python_list(warnings));
  return list ? PyList_AsTuple(list.get()) : nullptr;
}

// The names come from the same vector that run_test searches, so each one listed here can be
// passed to it.
PyObject* get_tests(PyObject* self, void*) {
  std::vector<std::string> names;
  for (const analysis::PlannedTest& test : compiled_of(self)->checked.tests) {
    names.push_back(test.name);
  }
  PyRef list(to_python_list(names));
  return list ? PyList_AsTuple(list.get()) : nullptr;
}

// A fresh dict per read, so no caller can change what the Program holds.
PyObject* get_flows(PyObject* self, void*) {
  return guarded("Program.flows", [&]() -> PyObject* {
    PyRef flows(PyDict_New());
    for (const FlowSignature& flow : compiled_of(self)->flows) {
      PyRef params(PyDict_New());
      // The outer dict is checked here, inside the loop. For a program without flows the loop does
      // not run, and release() then returns the nullptr with the exception still pending.
      if (!flows || !params) {
        return nullptr;
      }
      // Dicts keep insertion order, so iterating the result shows the parameters in declaration
      // order.
      for (const auto& [name, type] : flow.params) {
        PyRef text(to_python_str(syntax::print_type(*type)));
        if (!text || PyDict_SetItemString(params.get(), name.c_str(), text.get()) < 0) {
          return nullptr;
        }
      }
      // PyDict_SetItemString takes its own reference, unlike the stealing list setter, so params
      // still releases its own at the end of the round.
      if (PyDict_SetItemString(flows.get(), flow.name.c_str(), params.get()) < 0) {
        return nullptr;
      }
    }
    return flows.release();
  });
}

PyObject* program_explain(PyObject* self, PyObject*) {
  return guarded("Program.explain", [&] {
    return to_python_str(analysis::explain_report(compiled_of(self)->checked));
  });
}

constexpr Parameter kSchemaParameters[] = {{"title", std::string_view("quarn types")}};

PyObject* program_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  std::string_view title[1];
  if (!bind_str_arguments("schema", args, nargs, kwnames, kSchemaParameters, 1, title)) {
    return nullptr;
  }
  return guarded("Program.schema", [&] {
    return to_python_optional_str(
        runtime::export_json_schema(compiled_of(self)->checked.program, title[0]));
  });
}

PyObject* program_reduce(PyObject* self, PyObject*) {
  PyRef module(PyImport_ImportModule("quarn"));
  // A failed import passes nullptr on, so one check below covers both steps and the first
  // exception stays pending.
  PyRef compile(module ? PyObject_GetAttrString(module.get(), "compile") : nullptr);
  if (!compile) {
    return nullptr;
  }
  const CompiledProgram& program = *compiled_of(self);
  PyRef source(to_python_str(program.source));
  PyRef name(to_python_str(program.name));
  if (!source || !name) {
    return nullptr;
  }
  // Pickle stores the callable and its argument tuple, and loading calls quarn.compile(source,
  // name) again. The "O" codes add references of their own, so the three PyRefs still release
  // theirs.
  return Py_BuildValue("O(OO)", compile.get(), source.get(), name.get());
}

// The arguments of a run entry, sorted: the flow name, the flow's own arguments and the options.
struct ParsedCall {
  // Empty for run and run_async; run_test keeps the test's name here.
  std::optional<std::string> flow;
  // Borrowed from the caller's argument array, so these are usable only until the entry returns.
  std::vector<PyObject*> args;
  // The names are copied, the values borrowed. Only keywords that are not run options land here,
  // in the order given.
  std::vector<std::pair<std::string, PyObject*>> kwargs;
  RunOptionObjects options;
};

// In the fast calling convention args holds the nargs positional values followed by the keyword
// values, whose names stand in kwnames in the same order. For call("f", 1, x=2, env=e), nargs is 2
// and kwnames is ("x", "env"), so args[2] is 2 and args[3] is e. The result has flow "f", args
// [1], kwargs x=2 and options.env set to e.
std::optional<ParsedCall> parse_call(const char* method, bool takes_flow, PyObject* const* args,
                                     Py_ssize_t nargs, PyObject* kwnames) {
  ParsedCall call;
  if (takes_flow) {
    if (nargs < 1) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument 'flow' (pos 1)", method);
      return std::nullopt;
    }
    if (!PyUnicode_Check(args[0])) {
      PyErr_Format(PyExc_TypeError, "%s() argument 'flow' must be str", method);
      return std::nullopt;
    }
    const char* flow = PyUnicode_AsUTF8AndSize(args[0], nullptr);
    if (flow == nullptr) {
      return std::nullopt;
    }
    call.flow = flow;
    call.args.assign(args + 1, args + nargs);
  } else if (nargs > 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes no positional arguments", method);
    return std::nullopt;
  }
  // The interpreter passes a null kwnames when the call has no keywords.
  Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    const char* name = PyUnicode_AsUTF8AndSize(PyTuple_GetItem(kwnames, k), nullptr);
    if (name == nullptr) {
      return std::nullopt;
    }
    PyObject* value = args[nargs + k];
    // Run options are matched first, so a flow parameter that shares a name with one, such as env,
    // can be given by position but not by keyword.
    if (set_run_option(call.options, name, value)) {
      continue;
    }
    if (!takes_flow) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", method, name);
      return std::nullopt;
    }
    call.kwargs.emplace_back(name, value);
  }
  return call;
}

// run and call (blocking), run_async and call_async: bind, prepare, then drive the run here or
// hand it to the shared loop.
template <bool TakesFlow, bool Async>
PyObject* program_run_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  const char* method = TakesFlow ? (Async ? "call_async" : "call") : (Async ? "run_async" : "run");
  std::optional<ParsedCall> call = parse_call(method, TakesFlow, args, nargs, kwnames);
  if (!call) {
    return nullptr;
  }
  return guarded(method, [&]() -> PyObject* {
    // The flow arguments are converted to runtime values here and the log callable gets a
    // reference of its own. The request therefore does not depend on the borrowed objects, which
    // matters for an async run that goes on after this call returns.
    std::optional<RunRequest> request = prepare_request(compiled_of(self), method, call->flow,
                                                        call->args, call->kwargs, call->options);
    if (!request) {
      return nullptr;
    }
    if constexpr (Async) {
      return start_async_run(std::move(*request));
    } else {
      std::optional<runtime::BlockOutcome> outcome = run_blocking(std::move(*request));
      // An empty outcome already has its exception set, so nullptr is enough.
      return outcome ? outcome_to_python(*outcome) : nullptr;
    }
  });
}

// run_test(name, /, *, env=None, mocks=(), record=None, replay=None, log=None): None when the
// test passes, AssertionError with its failure message when it fails.
PyObject* program_run_test(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  // Parsing as if for a flow puts the test's name in call->flow. Unknown keywords are then
  // collected instead of rejected, which is why the check below has to refuse leftover arguments
  // of both kinds.
  std::optional<ParsedCall> call = parse_call("run_test", true, args, nargs, kwnames);
  if (!call) {
    return nullptr;
  }
  if (!call->args.empty() || !call->kwargs.empty()) {
    PyErr_SetString(PyExc_TypeError, "run_test() takes the test's name and the run options only");
    return nullptr;
  }
  return guarded("run_test", [&]() -> PyObject* {
    const std::shared_ptr<const CompiledProgram>& program = compiled_of(self);
    const std::vector<analysis::PlannedTest>& tests = program->checked.tests;
    std::size_t index = 0;
    // The first test with the name wins if several share it. With three tests the index ends at 0,
    // 1 or 2 for a match and at 3 for none.
    while (index < tests.size() && tests[index].name != *call->flow) {
      ++index;
    }
    if (index == tests.size()) {
      PyErr_Format(PyExc_ValueError, "run_test(): the program declares no test \"%s\"",
                   call->flow->c_str());
      return nullptr;
    }
    std::optional<RunRequest> request =
        prepare_request(program, "run_test", std::nullopt, {}, {}, call->options, index);
    if (!request) {
      return nullptr;
    }
    std::optional<runtime::BlockOutcome> outcome = run_blocking(std::move(*request));
    if (!outcome) {
      return nullptr;
    }
    // A failed outcome becomes AssertionError, while mistakes in the call or its options were
    // raised earlier as other exception types. The value of a passing test is dropped.
    if (!outcome->ok()) {
      PyRef message(to_python_str(outcome->failure().message));
      if (message) {
        PyErr_SetObject(PyExc_AssertionError, message.get());
      }
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

template <auto Function>
constexpr PyMethodDef fast_method(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

// Adjacent string literals are joined, so the five entries below show one list of options. It has
// to agree with the names that set_run_option accepts.
#define QUARN_RUN_OPTIONS "env=None, mocks=(), record=None, replay=None, log=None"

// The first four entries are instances of one template: the first flag says whether a flow name is
// expected, the second whether the run is asynchronous.
PyMethodDef kProgramMethods[] = {
    fast_method<program_run_entry<false, false>>(
        "run", "run($self, /, *, " QUARN_RUN_OPTIONS ")\n--\n\n"
               "Run the top-level script and return its result as Python values (or None)."),
    fast_method<program_run_entry<true, false>>(
        "call", "call($self, flow, /, *args, " QUARN_RUN_OPTIONS ", **kwargs)\n--\n\n"
                "Run the flow `flow` with Python arguments and return what it returns."),
    fast_method<program_run_entry<false, true>>(
        "run_async", "run_async($self, /, *, " QUARN_RUN_OPTIONS ")\n--\n\n"
                     "Like run(), as an awaitable for asyncio; cancelling it aborts the run."),
    fast_method<program_run_entry<true, true>>(
        "call_async", "call_async($self, flow, /, *args, " QUARN_RUN_OPTIONS ", **kwargs)\n--\n\n"
                      "Like call(), as an awaitable for asyncio; cancelling it aborts the run."),
    fast_method<program_run_test>(
        "run_test", "run_test($self, name, /, *, " QUARN_RUN_OPTIONS ")\n--\n\n"
                    "Run the test `name` with its mocks; a failure raises AssertionError."),
    {"explain", program_explain, METH_NOARGS,
     "explain($self, /)\n--\n\n"
     "The execution plan (waves of concurrent requests) and request costs."},
    fast_method<program_schema>(
        "schema",
        "schema($self, /, title=\"quarn types\")\n--\n\n"
        "The declared types as a JSON Schema document (None when there are none)."),
    {"__reduce__", program_reduce, METH_NOARGS,
     "__reduce__($self, /)\n--\n\nPickle support: the source text and name, compiled on load."},
    {nullptr, nullptr, 0, nullptr},
};

#undef QUARN_RUN_OPTIONS

// The null in the setter position makes each attribute read-only.
PyGetSetDef kProgramGetters[] = {
    {"source", get_source, nullptr, "The program text it was compiled from.", nullptr},
    {"name", get_name, nullptr, "The name its diagnostics are shown under.", nullptr},
    {"warnings", get_warnings, nullptr, "The rendered text of each warning, in order.", nullptr},
    {"tests", get_tests, nullptr, "The descriptions of the program's tests, in order.", nullptr},
    {"flows", get_flows, nullptr,
     "Each flow's parameters with their declared types: {flow: {param: type}}.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kProgramSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(program_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(program_repr)},
    {Py_tp_methods, kProgramMethods},
    {Py_tp_getset, kProgramGetters},
    {Py_tp_doc,
     const_cast<char*>("A compiled quarn program; made by quarn.compile(src, name).\n\n"
                       "Immutable and safe to share between threads; pickles as its source text.")},
    {0, nullptr},
};

// Calling quarn.Program raises TypeError, which leaves new_program to create instances with their
// pointer filled in. Without the base-type flag the type cannot be subclassed. It takes no part in
// cyclic garbage collection, as an instance holds no Python objects.
PyType_Spec kProgramSpec = {
    "quarn.Program",
    sizeof(ProgramObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    kProgramSlots,
};

constexpr Parameter kCompileParameters[] = {{"src", std::nullopt},
                                            {"name", std::string_view("<python>")}};

}  // namespace

bool add_program_type(PyObject* module) {
  PyObject* type = PyType_FromSpec(&kProgramSpec);
  if (type == nullptr) {
    return false;
  }
  program_type = reinterpret_cast<PyTypeObject*>(type);
  // PyModule_AddObject steals the reference only on success.
  if (PyModule_AddObject(module, "Program", type) < 0) {
    Py_DECREF(type);
    return false;
  }
  return true;
}

PyObject* new_program(std::shared_ptr<const CompiledProgram> program) {
  // The type has no constructor to call, so its allocator is used directly. It returns zeroed
  // memory with one reference, and compiled stays null until the assignment below.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(program_type, Py_tp_alloc));
  PyObject* self = alloc(program_type, 0);
  if (self == nullptr) {
    return nullptr;
  }
  reinterpret_cast<ProgramObject*>(self)->compiled =
      new std::shared_ptr<const CompiledProgram>(std::move(program));
  return self;
}

PyObject* compile_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string_view bound[2];
  if (!bind_str_arguments("compile", args, nargs, kwnames, kCompileParameters, 2, bound)) {
    return nullptr;
  }
  return guarded("compile", [&]() -> PyObject* {
    // The compiler gets strings of its own instead of views into text that belongs to the caller's
    // arguments.
    std::string source(bound[0]);
    std::string name(bound[1]);
    // Compiling needs nothing from the interpreter; other threads run meanwhile.
    std::optional<Result<std::shared_ptr<const CompiledProgram>>> compiled;
    std::exception_ptr failure;
    // An exception must not leave this block, because it would skip the closing macro that takes
    // the lock back, and the handlers in guarded would then use the interpreter without holding
    // it. It is stored instead and rethrown once the lock is held.
    Py_BEGIN_ALLOW_THREADS try {
      compiled.emplace(compile_program(std::move(source), std::move(name)));
    } catch (...) {
      failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS if (failure) {
      std::rethrow_exception(failure);
    }
    // compiled has a value here: the only way past the emplace without one is an exception, which
    // was rethrown above.
    if (!compiled->ok()) {
      return raise_runtime_error(compiled->failure().message);
    }
    return new_program(std::move(compiled->value()));
  });
}

}  // namespace quarn::python
