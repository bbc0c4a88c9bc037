// Reading the options and arguments of a run from Python.
#include "python/run_request.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "frontend/program_run.h"
#include "python/conversions.h"
#include "python/values.h"
#include "runtime/eval/contracts.h"
#include "runtime/net/http_live_transport.h"
#include "runtime/record/recordings_file.h"

// Builds a RunRequest out of Python objects. set_run_option collects the borrowed option objects;
// prepare_request then checks the log callable, snapshots the environment, binds and converts flow
// arguments, gathers mocks, loads recordings and creates the run context. The snapshot precedes
// argument conversion because contract checks read variables from it, and the mode and mocks must
// be complete before the context takes them over. Helpers report a problem by setting an exception
// and returning false or an empty result, which prepare_request passes on as std::nullopt.
extern char** environ;

namespace quarn::python {
namespace {

using runtime::VariableMap;

// The UTF-8 text of the str `object`; false with an exception set when it cannot be encoded.
bool utf8_of(PyObject* object, std::string& out) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) {
    return false;
  }
  // The size is used instead of the terminator, so text with embedded NUL characters is copied
  // whole.
  out.assign(text, static_cast<std::size_t>(size));
  return true;
}

// The file system path `object` names (str, bytes or os.PathLike), in the file system encoding.
std::optional<std::string> path_of(const char* method, const char* option, PyObject* object) {
  PyRef path(PyOS_FSPath(object));
  if (!path) {
    // Whatever PyOS_FSPath raised is replaced by a message that names the method and the option.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a path or None", method, option);
    return std::nullopt;
  }
  // Bytes are taken as they are, with an added reference so that the PyRef owns one in both cases;
  // a str is encoded first.
  PyRef bytes(PyUnicode_Check(path.get()) ? PyUnicode_EncodeFSDefault(path.get())
                                          : Py_NewRef(path.get()));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (!bytes || PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) {
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// Names are added to what `out` already holds, which for a test run is the test's own mocks. After
// a failure `out` may be partly filled, and the caller then abandons the request.
bool read_mocks(const char* method, PyObject* mocks, const analysis::CheckedProgram& program,
                runtime::MockedEndpoints& out) {
  if (mocks == nullptr || mocks == Py_None) {
    return true;
  }
  // A str is itself iterable, so without this check "ab" would be read as two mocks, a and b.
  if (PyUnicode_Check(mocks)) {
    PyErr_Format(PyExc_TypeError,
                 "%s() argument 'mocks' must be a collection of mock names, "
                 "not a single str",
                 method);
    return false;
  }
  PyRef iterator(PyObject_GetIter(mocks));
  if (!iterator) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s() argument 'mocks' must be a collection of str", method);
    return false;
  }
  while (PyRef item{PyIter_Next(iterator.get())}) {
    std::string name;
    if (!PyUnicode_Check(item.get())) {
      PyErr_Format(PyExc_TypeError, "%s() argument 'mocks' must hold only str", method);
      return false;
    }
    if (!utf8_of(item.get(), name)) {
      return false;
    }
    bool declared = std::any_of(program.program.items.begin(), program.program.items.end(),
                                [&](const syntax::Item& declaration) {
                                  const auto* mock =
                                      std::get_if<syntax::MockDecl>(&declaration.node);
                                  return mock != nullptr && mock->name == name;
                                });
    if (!declared) {
      PyErr_Format(PyExc_ValueError, "%s(): the program declares no mock `%s`", method,
                   name.c_str());
      return false;
    }
    out.insert(std::move(name));
  }
  // PyIter_Next returns nullptr both at the end and on an error; the pending exception tells the
  // two apart.
  return !PyErr_Occurred();
}

// Binds `args` and `kwargs` to the parameters of `flow` in parameter order.
std::optional<std::vector<PyObject*>> bind_flow_arguments(
    const FlowSignature& flow, const std::vector<PyObject*>& args,
    const std::vector<std::pair<std::string, PyObject*>>& kwargs) {
  const std::size_t count = flow.params.size();
  // This must come before the copy below, since `bound` has just `count` slots.
  if (args.size() > count) {
    PyErr_Format(PyExc_TypeError, "flow `%s` takes %zu argument%s but %zu were given",
                 flow.name.c_str(), count, count == 1 ? "" : "s", args.size());
    return std::nullopt;
  }
  // nullptr marks a slot not yet given. Python's None is a real object, so passing None counts as
  // giving the argument. For parameters a and b, one positional 1 and b=2 turn [1, null] into [1,
  // 2]; adding a=3 finds slot 0 taken and raises.
  std::vector<PyObject*> bound(count, nullptr);
  std::copy(args.begin(), args.end(), bound.begin());
  for (const auto& [name, value] : kwargs) {
    auto param = std::find_if(flow.params.begin(), flow.params.end(),
                              [&](const auto& p) { return p.first == name; });
    if (param == flow.params.end()) {
      PyErr_Format(PyExc_TypeError, "flow `%s` got an unexpected keyword argument '%s'",
                   flow.name.c_str(), name.c_str());
      return std::nullopt;
    }
    PyObject*& slot = bound[static_cast<std::size_t>(param - flow.params.begin())];
    if (slot != nullptr) {
      PyErr_Format(PyExc_TypeError, "flow `%s` got multiple values for argument '%s'",
                   flow.name.c_str(), name.c_str());
      return std::nullopt;
    }
    slot = value;
  }
  // Flow parameters have no defaults at this point, so an empty slot is an error, and the first
  // one in parameter order is named.
  for (std::size_t i = 0; i < count; ++i) {
    if (bound[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "flow `%s` missing required argument '%s'", flow.name.c_str(),
                   flow.params[i].first.c_str());
      return std::nullopt;
    }
  }
  return bound;
}

// Converts the bound arguments and checks each against its parameter's declared type, reading
// any variable a constraint names from `host`.
bool convert_arguments(const CompiledProgram& program, const FlowSignature& flow,
                       const std::vector<PyObject*>& bound, const runtime::RunHost& host,
                       std::vector<runtime::Value>& out) {
  // validate_contract is not handed the host, so the scope makes it current for as long as the
  // loop runs.
  runtime::RunHostScope scope(&host);
  // bound, params and shapes run in parallel: index i means the same parameter in each.
  for (std::size_t i = 0; i < bound.size(); ++i) {
    const std::string& name = flow.params[i].first;
    runtime::Value value;
    if (!from_python_value(bound[i], name, value)) {
      return false;
    }
    if (std::optional<std::string> violation = runtime::validate_contract(
            value, flow.shapes[i], program.runnable.declarations->records)) {
      PyErr_Format(PyExc_ValueError, "argument `%s`: %s", name.c_str(), violation->c_str());
      return false;
    }
    out.push_back(std::move(value));
  }
  return true;
}

// Loads the recordings file of `request` the way the `quarn` command does: one to record into
// may be missing but must not be damaged, one to replay from must exist. A recording run starts
// empty and merges what it captured into the file at the end.
bool load_recordings(const char* method, const RunOptionObjects& options, RunRequest& request,
                     runtime::RunMode& mode) {
  // An omitted option and an explicit None mean the same. With neither option in use the mode
  // stays as the caller made it.
  bool records = options.record != nullptr && options.record != Py_None;
  bool replays = options.replay != nullptr && options.replay != Py_None;
  if (records && replays) {
    PyErr_Format(PyExc_ValueError, "%s(): `record` and `replay` cannot be used together", method);
    return false;
  }
  if (!records && !replays) {
    return true;
  }
  std::optional<std::string> path =
      path_of(method, records ? "record" : "replay", records ? options.record : options.replay);
  if (!path) {
    return false;
  }
  // The lock is taken back inside the lambda, so it is held again by the time a failure is raised
  // below.
  Result<std::shared_ptr<runtime::RecordingStore>> loaded = [&] {
    // File I/O and JSON reading need no interpreter lock.
    PyThreadState* released = PyEval_SaveThread();
    auto result = runtime::load_recordings_file(*path, records);
    PyEval_RestoreThread(released);
    return result;
  }();
  if (!loaded.ok()) {
    raise_runtime_error(loaded.failure().message);
    return false;
  }
  if (records) {
    request.record = std::move(*path);
    // The loaded contents are not used when recording; reading the file served to reject a damaged
    // one early. The new store is shared by the request and the mode, so what the run captures can
    // be reached through the request.
    request.recordings = std::make_shared<runtime::RecordingStore>();
    mode.node = runtime::RunMode::Record{request.recordings};
  } else {
    mode.node = runtime::RunMode::Replay{loaded.value()};
  }
  return true;
}

}  // namespace

bool set_run_option(RunOptionObjects& options, std::string_view name, PyObject* value) {
  // The slots must stand in the same order as kRunOptionNames, because a name's index picks its
  // slot. The stored pointers are borrowed.
  PyObject** slots[] = {&options.env, &options.mocks, &options.record, &options.replay,
                        &options.log};
  for (std::size_t i = 0; i < std::size(kRunOptionNames); ++i) {
    if (name == kRunOptionNames[i]) {
      *slots[i] = value;
      return true;
    }
  }
  return false;
}

std::shared_ptr<const VariableMap> snapshot_variables(PyObject* overrides) {
  auto variables = std::make_shared<VariableMap>();
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::size_t equals = text.find('=');
    // The split is at the first equals sign: "A=b=c" gives A with the value "b=c". Entries with no
    // equals sign or with an empty name are skipped.
    if (equals != std::string_view::npos && equals > 0) {
      variables->emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
  }
  // Overrides are laid over the process environment and do not replace it as a whole.
  if (overrides == nullptr || overrides == Py_None) {
    return variables;
  }
  PyRef items(PyMapping_Items(overrides));
  if (!items) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "argument 'env' must be a mapping of str to str or None");
    return nullptr;
  }
  Py_ssize_t size = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < size; ++i) {
    // pair, key and value are borrowed through `items`, which has to stay alive for the whole
    // loop.
    PyObject* pair = PyList_GetItem(items.get(), i);
    PyObject* key = PyTuple_GetItem(pair, 0);
    PyObject* value = PyTuple_GetItem(pair, 1);
    if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) {
      PyErr_SetString(PyExc_TypeError, "argument 'env' must map str to str");
      return nullptr;
    }
    std::string name, text;
    if (!utf8_of(key, name) || !utf8_of(value, text)) {
      return nullptr;
    }
    // An override replaces an inherited variable of the same name, where emplace would have kept
    // the old value.
    variables->insert_or_assign(std::move(name), std::move(text));
  }
  return variables;
}

std::optional<RunRequest> prepare_request(
    const std::shared_ptr<const CompiledProgram>& program, const char* method,
    const std::optional<std::string>& flow, const std::vector<PyObject*>& args,
    const std::vector<std::pair<std::string, PyObject*>>& kwargs, const RunOptionObjects& options,
    std::optional<std::size_t> test) {
  RunRequest request;
  request.flow = flow;
  request.test = test;
  if (options.log != nullptr && options.log != Py_None) {
    if (PyCallable_Check(options.log) == 0) {
      PyErr_Format(PyExc_TypeError, "%s() argument 'log' must be callable or None", method);
      return std::nullopt;
    }
    // The request may outlive the call that supplied the callable, so it holds its own reference.
    request.log = PyRef(Py_NewRef(options.log));
  }
  request.host.variables = snapshot_variables(options.env);
  if (!request.host.variables) {
    return std::nullopt;
  }
  if (flow) {
    const FlowSignature* signature = program->find_flow(*flow);
    if (signature == nullptr) {
      PyErr_Format(PyExc_ValueError, "%s(): the program declares no flow `%s`", method,
                   flow->c_str());
      return std::nullopt;
    }
    std::optional<std::vector<PyObject*>> bound = bind_flow_arguments(*signature, args, kwargs);
    if (!bound || !convert_arguments(*program, *signature, *bound, request.host, request.args)) {
      return std::nullopt;
    }
  }
  runtime::MockedEndpoints mocked;
  if (test) {
    // The index is the one run_test found in this same vector. Mocks named in the options are
    // added to the test's own, not put in their place.
    const std::vector<std::string>& names = program->checked.tests.at(*test).mocks;
    mocked.insert(names.begin(), names.end());
  }
  if (!read_mocks(method, options.mocks, program->checked, mocked)) {
    return std::nullopt;
  }
  runtime::RunMode mode;
  if (!load_recordings(method, options, request, mode)) {
    return std::nullopt;
  }
  // The runnable program is copied because the compiled one is constant and shared by concurrent
  // runs. This step comes last, as it consumes the mode and the mocks.
  request.context =
      runtime::prepare_run(runtime::RunnableProgram(program->runnable), std::move(mode),
                           std::move(mocked), runtime::make_http_transport());
  return request;
}

}  // namespace quarn::python
