// The `quarn` extension module: its version, six functions that take program text and give
// display text, and the richer surface beside them: compile() making a Program whose scripts
// and flows run with Python values, and the result classes Ok and Err. Each binding binds its
// arguments, calls one entry function of the system and converts the outcome.
#include <string_view>

#include "analysis/driver.h"
#include "analysis/explain.h"
#include "frontend/program_run.h"
#include "python/arguments.h"
#include "python/async_runs.h"
#include "python/blocking_run.h"
#include "python/certifi.h"
#include "python/conversions.h"
#include "python/program.h"
#include "python/py_ref.h"
#include "python/run_request.h"
#include "python/values.h"
#include "runtime/net/http_live_transport.h"
#include "runtime/run.h"
#include "syntax/render.h"
#include "tools/inference.h"
#include "tools/side_tools.h"

namespace quarn::python {
namespace {

// Diagnostics of programs passed from Python are shown under this source name.
constexpr const char* kSourceName = "<python>";

// A parameter whose default is std::nullopt must be given; one with a text default may be left
// out.
constexpr Parameter kSourceOnly[] = {{"src", std::nullopt}};
constexpr Parameter kInspectParameters[] = {{"json_text", std::nullopt},
                                            {"name", std::string_view("Root")}};
constexpr Parameter kSchemaParameters[] = {{"src", std::nullopt},
                                           {"title", std::string_view("quarn types")}};

// N is deduced from the table and from the output array alike, so a binding whose two arrays
// differ in length does not compile.
template <std::size_t N>
bool bind(const char* function, const Parameter (&parameters)[N], PyObject* const* args,
          Py_ssize_t nargs, PyObject* kwnames, std::string_view (&out)[N]) {
  return bind_str_arguments(function, args, nargs, kwnames, parameters, N, out);
}

// Binding stays outside guarded because it reports by returning false with the exception already
// set; only the work after it goes through guarded. The other text functions follow the same
// shape.
PyObject* check(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string_view source[1];
  if (!bind("check", kSourceOnly, args, nargs, kwnames, source)) {
    return nullptr;
  }
  return guarded("check", [&] {
    std::vector<std::string> messages;
    // Nothing is filtered by severity: each diagnostic contributes its bare message, without
    // source name or excerpt, in the order check_source gives them.
    for (syntax::Diagnostic& diagnostic : analysis::check_source(source[0])) {
      messages.push_back(std::move(diagnostic.message));
    }
    return to_python_list(messages);
  });
}

PyObject* is_valid(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string_view source[1];
  if (!bind("is_valid", kSourceOnly, args, nargs, kwnames, source)) {
    return nullptr;
  }
  return guarded("is_valid", [&] {
    // The answer comes from has_errors and not from an empty list, so a diagnostic that is no
    // error still appears in check() while the result here stays True.
    return PyBool_FromLong(!syntax::has_errors(analysis::check_source(source[0])));
  });
}

PyObject* explain(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string_view source[1];
  if (!bind("explain", kSourceOnly, args, nargs, kwnames, source)) {
    return nullptr;
  }
  return guarded("explain", [&] {
    Result<std::string> report = analysis::explain_source(source[0], kSourceName);
    if (!report.ok()) {
      return raise_runtime_error(report.failure().message);
    }
    return to_python_str(report.value());
  });
}

PyObject* run(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string_view source[1];
  if (!bind("run", kSourceOnly, args, nargs, kwnames, source)) {
    return nullptr;
  }
  // The return type is spelled out because the branches return both PyObject* and nullptr, from
  // which no common type can be deduced.
  return guarded("run", [&]() -> PyObject* {
    analysis::CompileOutcome compiled = analysis::compile_source(source[0]);
    // Compile errors are raised as one rendered text under the Python source name. Leaving here
    // when there are diagnostics is what lets the std::get further down find a CheckedProgram.
    if (auto* diagnostics = std::get_if<std::vector<syntax::Diagnostic>>(&compiled)) {
      return raise_runtime_error(syntax::render_diagnostics(*diagnostics, source[0], kSourceName));
    }
    // The run reads the environment as it stands now and writes `log` lines straight to
    // standard output; it waits with the interpreter lock released.
    RunRequest request;
    request.routes_log = false;
    // With no overrides the snapshot holds just the process environment, and snapshot_variables
    // has no failing path in that case, so the result needs no null check.
    request.host.variables = snapshot_variables(nullptr);
    // This has to come before the compile outcome is reset, since it reads the checked program
    // held there. The empty braces pass no mocks.
    request.context = runtime::prepare_run(std::get<analysis::CheckedProgram>(compiled),
                                           runtime::RunMode{}, {}, runtime::make_http_transport());
    compiled = analysis::CompileOutcome();  // the run needs nothing more of it
    std::optional<runtime::BlockOutcome> outcome = run_blocking(std::move(request));
    // An empty outcome means that a Python exception is already pending. That differs from an
    // outcome holding a failure, which still has to be turned into one below.
    if (!outcome) {
      return nullptr;
    }
    if (!outcome->ok()) {
      return raise_runtime_error(outcome->failure().message);
    }
    const std::optional<runtime::Value>& value = outcome->value();
    // The text is built only when the script produced a value; a script without one gives None
    // rather than an empty str.
    return to_python_optional_str(value ? std::optional<std::string>(runtime::result_text(*value))
                                        : std::nullopt);
  });
}

PyObject* inspect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The slots follow the order of the parameter table: bound[0] is the JSON text and bound[1] the
  // name, which is "Root" when the caller leaves it out.
  std::string_view bound[2];
  if (!bind("inspect", kInspectParameters, args, nargs, kwnames, bound)) {
    return nullptr;
  }
  return guarded("inspect", [&] {
    Result<std::string> declarations = runtime::inspect_json(bound[0], bound[1]);
    if (!declarations.ok()) {
      return raise_runtime_error(declarations.failure().message);
    }
    return to_python_str(declarations.value());
  });
}

PyObject* json_schema(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string_view bound[2];
  if (!bind("json_schema", kSchemaParameters, args, nargs, kwnames, bound)) {
    return nullptr;
  }
  return guarded("json_schema", [&] {
    // There are three outcomes to keep apart: a failure raises RuntimeError, a success without a
    // schema returns None, and a success with one returns its text.
    Result<std::optional<std::string>> schema =
        runtime::json_schema_of_source(bound[0], bound[1], kSourceName);
    if (!schema.ok()) {
      return raise_runtime_error(schema.failure().message);
    }
    return to_python_optional_str(schema.value());
  });
}

// Function must have the four-argument signature (self, args, nargs, kwnames), because the flags
// tell the interpreter to call it that way whatever the stored pointer type says. The detour
// through void (*)() keeps compilers from warning about a cast between unlike function types.
template <auto Function>
constexpr PyMethodDef method(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

// Docstrings carry the text signature ("name(params)", "--", an empty line) that Python's
// introspection reads, then the one-line description.
PyMethodDef kMethods[] = {
    method<check>("check",
                  "check(src)\n--\n\n"
                  "Type-check a program; returns the list of diagnostic messages (empty == OK)."),
    method<is_valid>("is_valid",
                     "is_valid(src)\n--\n\n"
                     "`True` if the program type-checks with no errors."),
    method<explain>("explain",
                    "explain(src)\n--\n\n"
                    "The inferred parallel-execution plan + request cost (`quarn explain`)."),
    method<run>("run",
                "run(src)\n--\n\n"
                "Run a program's top-level script, returning its result (or `None`)."),
    method<inspect>("inspect",
                    "inspect(json_text, name=\"Root\")\n--\n\n"
                    "Infer quarn `type`/`contract` declarations from a JSON sample."),
    method<json_schema>(
        "json_schema",
        "json_schema(src, title=\"quarn types\")\n--\n\n"
        "Export a program's `type`/`contract` declarations as a JSON Schema string."),
    method<compile_function>(
        "compile",
        "compile(src, name=\"<python>\")\n--\n\n"
        "Compile a program into a quarn.Program; errors raise RuntimeError under `name`."),
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 declares that the module keeps its state in globals, such as the Program type
// pointer, and so cannot be set up separately for each subinterpreter. The method slot is null
// because PyInit_quarn adds the functions itself.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "quarn", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace quarn::python

PyMODINIT_FUNC PyInit_quarn() {
  using quarn::python::PyRef;
  // The PyRef owns the module until release hands it to the import machinery. The steps below stop
  // at the first one that fails, and the half-built module is then dropped with that step's
  // exception pending.
  PyRef module(PyModule_Create(&quarn::python::kModule));
  if (!module) {
    return nullptr;
  }
  // The version first, then the functions in their documented order.
  if (PyModule_AddStringConstant(module.get(), "__version__", "0.1.0") < 0 ||
      PyModule_AddFunctions(module.get(), quarn::python::kMethods) < 0 ||
      !quarn::python::add_program_type(module.get()) ||
      !quarn::python::add_result_classes(module.get()) || !quarn::python::prepare_async_runs()) {
    return nullptr;
  }
  // These two calls come after each step that can stop the import, so a failed import does not
  // reach them.
  quarn::python::note_main_thread();
  quarn::python::note_installed_certifi();
  return module.release();
}
