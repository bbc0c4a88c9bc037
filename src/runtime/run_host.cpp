// The host lent to the runs of a thread.
#include "runtime/run_host.h"

#include <cstdlib>

#include "runtime/net/event_loop.h"

namespace quarn::runtime {
namespace {

// Chooses the host that code on this thread runs for and reads variables through it; each thread
// has its own borrowed pointer, null until a scope lends one.
thread_local const RunHost* lent_host = nullptr;

}  // namespace

const RunHost* current_run_host() noexcept {
  const auto* tagged = static_cast<const RunHost*>(EventLoop::current_task_tag());
  if (tagged != nullptr && tagged->nested) {
    return tagged;
  }
  // A task tag that isn't nested, such as a served route's, only counts when the thread has no
  // lent host.
  return lent_host != nullptr ? lent_host : tagged;
}

RunHostScope::RunHostScope(const RunHost* host) noexcept : previous_(lent_host) {
  lent_host = host;
}

RunHostScope::~RunHostScope() {
  // Correct only if scopes end in reverse order on the thread that opened them.
  lent_host = previous_;
}

std::optional<std::string> read_variable(const std::string& name) {
  const RunHost* host = current_run_host();
  if (host != nullptr && host->variables) {
    auto found = host->variables->find(name);
    // A name missing from the snapshot is unset; there is no fallback to the process environment.
    if (found == host->variables->end()) {
      return std::nullopt;
    }
    return found->second;
  }
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  // Copied, since a later environment change may invalidate getenv's pointer.
  return std::string(value);
}

}  // namespace quarn::runtime
