// Ctrl-C and termination for the command. SIGINT and SIGTERM end the command with status 130 or
// 143 (128 plus the signal's number), as a shell reports a process the signal ended. A command
// that runs a program watches for them instead, so the run ends cleanly first: pending requests
// aborted, and what a recording run captured so far saved.
#pragma once

#include <exception>

#include "runtime/run.h"

namespace quarn::cli {

// Installs the handlers; called once, first thing in main.
void install_stop_signals();

// Thrown out of a watched run when a stop signal arrived; the run is then aborted.
struct StopRequested : std::exception {
  const char* what() const noexcept override { return "interrupted"; }
};

// While alive, a stop signal no longer ends the process at once: runs driven with `watch`
// throw StopRequested at their next wait (within 50 ms), and the command ends itself.
class StopWatch {
 public:
  StopWatch();
  ~StopWatch();
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

  const runtime::RunWatch watch;
  // The exit status for the signal that arrived (130 or 143), or 0 when none did.
  static int exit_status();
};

}  // namespace quarn::cli
