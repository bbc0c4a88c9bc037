// The one string escaper. Bytes that need nothing are copied in runs; only the few that an
// escape rule names are looked at one by one.
#include "support/escape.h"

#include <cstdio>

#include "support/utf8.h"

namespace quarn {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Whether `byte` may need more than copying under `rules`.
bool needs_attention(unsigned char byte, EscapeRules rules) {
  // Bytes below 0x20 stop the run under every rule set, since tab, line feed and carriage return
  // are always escaped; append_special() sorts out the rest.
  if (byte < 0x20 || byte == '"' || byte == '\\') {
    return true;
  }
  if (rules.double_braces && (byte == '{' || byte == '}')) {
    return true;
  }
  // A C1 control takes two bytes in UTF-8 (U+0085 is C2 85) and a malformed byte shows only on
  // decoding, so every byte from 0x7F up has to stop the run.
  return rules.controls == ControlEscapes::CodePoints && byte >= 0x7F;
}

void append_code_point_escape(std::string& out, char32_t code) {
  // Room for the longest result: three characters, eight hex digits, the closing brace and the
  // terminator make 13.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(code));
  out += buffer;
}

// Writes the character at `text[at]`, which needs_attention() picked, and returns its length.
std::size_t append_special(std::string& out, std::string_view text, std::size_t at,
                           EscapeRules rules) {
  char c = text[at];
  switch (c) {
    case '"':
      out += "\\\"";
      return 1;
    case '\\':
      out += "\\\\";
      return 1;
    case '\t':
      out += "\\t";
      return 1;
    case '\n':
      out += "\\n";
      return 1;
    case '\r':
      out += "\\r";
      return 1;
    // No test of double_braces is needed here: needs_attention() picks a brace only when it is
    // set.
    case '{':
    case '}':
      out += c;
      out += c;
      return 1;
    default:
      break;
  }
  auto byte = static_cast<unsigned char>(c);
  switch (rules.controls) {
    case ControlEscapes::None:
      out += c;
      return 1;
    case ControlEscapes::Json:
      if (byte == '\b') {
        out += "\\b";
      } else if (byte == '\f') {
        out += "\\f";
      } else {
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
      }
      return 1;
    case ControlEscapes::CodePoints:
      break;
  }
  if (byte == 0) {
    out += "\\0";
    return 1;
  }
  Utf8Char decoded = decode_utf8(text, at);
  if (!decoded.valid) {
    append_code_point_escape(out, kReplacementCharacter);
  } else if (decoded.value < 0x20 || (decoded.value >= 0x7F && decoded.value <= 0x9F)) {
    append_code_point_escape(out, decoded.value);
  } else {
    // The whole character is copied and its length returned, so the next run cannot start on a
    // continuation byte and take it for malformed.
    out.append(text, at, decoded.length);
  }
  return decoded.length;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, EscapeRules rules) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && !needs_attention(static_cast<unsigned char>(text[run]), rules)) {
      ++run;
    }
    // The run is empty when two special characters are adjacent. For a"b, the first pass copies a,
    // writes \" and resumes at index 2.
    out.append(text, i, run - i);
    if (run == text.size()) {
      break;
    }
    i = run + append_special(out, text, run, rules);
  }
}

void append_quoted(std::string& out, std::string_view text, EscapeRules rules) {
  out += '"';
  append_escaped(out, text, rules);
  out += '"';
}

}  // namespace quarn
