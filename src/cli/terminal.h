// What the command knows about where its output goes: whether each standard stream is a
// terminal, whether to colour it (`--color auto|always|never`, the NO_COLOR convention), and
// the progress line a long test run keeps up to date on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace quarn::cli {

enum class ColorMode { Auto, Always, Never };

// Reads a `--color` value; nothing for an unknown one.
bool parse_color_mode(std::string_view text, ColorMode& mode);

// Decides once, for the whole process, which standard streams get colour: with Auto, a stream
// that is a terminal, unless NO_COLOR is set to anything non-empty or TERM is "dumb".
void set_color_mode(ColorMode mode);
bool stdout_has_color();
bool stderr_has_color();
bool stderr_is_terminal();

// The escape sequences used; each is empty text when `on` is false.
enum class Paint { Red, Green, Yellow, Bold };
std::string painted(std::string_view text, Paint paint, bool on);

// A one-line progress display on standard error, shown only when standard error is a
// terminal and the work has taken longer than a moment, then rewritten in place and erased
// by `finish`.
class Progress {
 public:
  explicit Progress(std::size_t total);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress() { finish(); }

  // One more of `total` is done.
  void step();
  void finish();

 private:
  std::size_t total_;
  std::size_t done_ = 0;
  bool shown_ = false;
  long long start_ms_;
};

}  // namespace quarn::cli
