// Strings written back as quoted text. The places that quote a string differ in a few choices
// only (braces, control characters, malformed bytes); one writer takes those choices as rules,
// so the quoting of display text, source literals, test descriptions and JSON cannot drift.
#pragma once

#include <string>
#include <string_view>

namespace quarn {

// What becomes of a control character other than tab, line feed and carriage return.
enum class ControlEscapes {
  None,        // written unchanged
  Json,        // \b and \f, every other byte below 0x20 as \u00XX (lower-case hex)
  CodePoints,  // \0 for NUL, \u{X} (lower-case hex, no padding) for the other C0 controls, DEL
               // and the C1 controls; a byte that starts no well-formed UTF-8 as \u{fffd}
};

// How a text is escaped. Every rule set writes `"` and `\` with a backslash before them and
// tab, line feed and carriage return as \t, \n and \r.
struct EscapeRules {
  bool double_braces = false;  // `{` and `}` written twice, as in a literal with interpolations
  ControlEscapes controls = ControlEscapes::None;
};

// A value's display text: only the five escapes.
inline constexpr EscapeRules kDisplayEscapes{false, ControlEscapes::None};
// The text of a string literal in canonical source: braces doubled.
inline constexpr EscapeRules kSourceLiteralEscapes{true, ControlEscapes::None};
// A literal meant for a reader's eyes, such as a test's description in a report: every control
// character and malformed byte made visible.
inline constexpr EscapeRules kVisibleEscapes{false, ControlEscapes::CodePoints};
// A JSON string.
inline constexpr EscapeRules kJsonEscapes{false, ControlEscapes::Json};

// Appends `text` to `out` escaped by `rules`, without quotes.
void append_escaped(std::string& out, std::string_view text, EscapeRules rules);

// Appends `text` to `out` escaped by `rules`, in double quotes.
void append_quoted(std::string& out, std::string_view text, EscapeRules rules);

}  // namespace quarn
