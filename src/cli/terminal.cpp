// Terminal detection, colour and the progress line.
#include "cli/terminal.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace quarn::cli {
namespace {

// Decides per standard stream whether output is coloured, and draws the progress line.
// `set_color_mode` stores its decision in two process-wide flags that the query functions return;
// until it has run, both say no colour. `painted` does not look at the flags, so its caller must
// pass the one for the stream it writes to. The progress line ignores the colour mode and asks
// only whether standard error is a terminal.
bool colour_stdout = false;
bool colour_stderr = false;

bool environment_allows_colour() {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') {
    return false;
  }
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

// The steady clock keeps elapsed times right when the system's time is changed.
long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A progress line appears only for runs that last longer than this.
constexpr long long kProgressDelayMs = 1000;

}  // namespace

// `mode` is left untouched when the word is unknown.
bool parse_color_mode(std::string_view text, ColorMode& mode) {
  if (text == "auto") {
    mode = ColorMode::Auto;
  } else if (text == "always") {
    mode = ColorMode::Always;
  } else if (text == "never") {
    mode = ColorMode::Never;
  } else {
    return false;
  }
  return true;
}

void set_color_mode(ColorMode mode) {
  // `Always` bypasses the environment and the terminal check. Under `Auto` each stream is judged
  // alone, so with standard output sent to a file, errors on the terminal can still be coloured.
  bool automatic = mode == ColorMode::Auto && environment_allows_colour();
  colour_stdout = mode == ColorMode::Always || (automatic && ::isatty(STDOUT_FILENO) == 1);
  colour_stderr = mode == ColorMode::Always || (automatic && ::isatty(STDERR_FILENO) == 1);
}

bool stdout_has_color() {
  return colour_stdout;
}
bool stderr_has_color() {
  return colour_stderr;
}
bool stderr_is_terminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

std::string painted(std::string_view text, Paint paint, bool on) {
  if (!on) {
    return std::string(text);
  }
  const char* start = "";
  switch (paint) {
    case Paint::Red:
      start = "\x1b[1;31m";
      break;
    case Paint::Green:
      start = "\x1b[1;32m";
      break;
    case Paint::Yellow:
      start = "\x1b[1;33m";
      break;
    case Paint::Bold:
      start = "\x1b[1m";
      break;
  }
  return start + std::string(text) + "\x1b[0m";
}

Progress::Progress(std::size_t total) : total_(total), start_ms_(now_ms()) {}

void Progress::step() {
  ++done_;
  // The count has already gone up, so the first line drawn after the delay shows the true total,
  // such as `7/20`, not a count that starts at 1.
  if (!stderr_is_terminal() || now_ms() - start_ms_ < kProgressDelayMs) {
    return;
  }
  // The carriage return and erase sequence clear the old line first; without a line feed the
  // cursor stays on it for the next rewrite.
  std::string line =
      "\r\x1b[Krunning tests: " + std::to_string(done_) + "/" + std::to_string(total_) + " done";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  shown_ = true;
}

// May be called repeatedly: `shown_` makes the destructor's call do nothing after an explicit one,
// and nothing is erased when no line was drawn.
void Progress::finish() {
  if (shown_) {
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    shown_ = false;
  }
}

}  // namespace quarn::cli
