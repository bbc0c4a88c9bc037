// What an embedding host lends to the runs on a thread: the variables a run reads in place of
// the process environment, and the sink its `log` lines go to. The `quarn` command lends
// nothing, so its runs read the environment at use and write lines to standard output; the
// Python module lends a snapshot taken under the interpreter lock (nothing then races with a
// thread changing os.environ while the run waits with the lock released) and a sink that calls
// back into Python.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/eval/value.h"

namespace quarn::runtime {

// Variable values by name.
using VariableMap = std::unordered_map<std::string, std::string, NameHash, std::equal_to<>>;

struct RunHost {
  // Every variable a run may read; when set, the process environment is not read.
  std::shared_ptr<const VariableMap> variables;
  // Receives each `log` line without its line feed; empty: standard output.
  std::function<void(std::string_view line)> write_line;
  // The host of one part of a run (an element of a fan-out, which holds its lines back until
  // the elements before it are done): as a task's tag it wins over a host lent to the thread.
  bool nested = false;
};

// The host of the event-loop task running on the calling thread when it is a nested one; else
// the host lent to the thread; else the task's host, whose tag (EventLoop::spawn_tagged) is then
// a RunHost; else null.
const RunHost* current_run_host() noexcept;

// Lends `host` to the calling thread for the scope's lifetime (nested scopes restore the outer
// one). `host` is borrowed and must outlive the scope.
class RunHostScope {
 public:
  explicit RunHostScope(const RunHost* host) noexcept;
  ~RunHostScope();
  RunHostScope(const RunHostScope&) = delete;
  RunHostScope& operator=(const RunHostScope&) = delete;

 private:
  const RunHost* previous_;
};

// The value of the variable `name` as a run sees it: the host's snapshot when one is lent,
// the process environment otherwise. Nothing when it is unset.
std::optional<std::string> read_variable(const std::string& name);

}  // namespace quarn::runtime
