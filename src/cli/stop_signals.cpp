// The stop signals' handlers: async-signal-safe, they only record the signal, or end the process
// with _exit when no run is being watched.
#include "cli/stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace quarn::cli {
namespace {

volatile sig_atomic_t received_signal = 0;
volatile sig_atomic_t watching = 0;

void on_stop_signal(int signal_number) {
  received_signal = signal_number;
  if (watching == 0) {
    _exit(128 + signal_number);
  }
}

}  // namespace

void install_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a signal cuts the event loop's wait short, so the watch sees it at once.
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

StopWatch::StopWatch()
    : watch{std::chrono::milliseconds(50), [] {
              if (received_signal != 0) {
                throw StopRequested();
              }
            }} {
  watching = 1;
}

StopWatch::~StopWatch() {
  watching = 0;
}

int StopWatch::exit_status() {
  return received_signal == 0 ? 0 : 128 + received_signal;
}

}  // namespace quarn::cli
