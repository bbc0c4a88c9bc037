// Rendering of diagnostics with source excerpts.
#include "syntax/render.h"

namespace quarn::syntax {
namespace {

// Formats an offset as name:line:column, both numbers 1-based; offset 0 of a source named `a`
// gives `a:1:1`.
std::string position_text(const Source& source, std::size_t offset) {
  LineCol at = source.line_col(offset);
  return source.name() + ":" + std::to_string(at.line) + ":" + std::to_string(at.column);
}

// Terminal escapes of one rendering: all empty without colour.
struct Colors {
  // Empty strings rather than null pointers, so render_one can concatenate them without testing
  // for colour. The initializer in colors_for is positional and depends on this field order.
  const char* severity = "";
  const char* bold = "";
  const char* margin = "";
  const char* reset = "";
};

// Errors get bold red and every other severity bold yellow; the margin is bold blue.
Colors colors_for(const Diagnostic& diagnostic, bool color) {
  if (!color) {
    return {};
  }
  return {diagnostic.is_error() ? "\x1b[1;31m" : "\x1b[1;33m", "\x1b[1m", "\x1b[1;34m", "\x1b[0m"};
}

void render_one(const Diagnostic& diagnostic, const Source& source, bool color, std::string& out) {
  LineCol at = source.line_col(diagnostic.span.start);
  std::string line_number = std::to_string(at.line);
  std::string gutter(line_number.size(), ' ');
  const Colors c = colors_for(diagnostic, color);
  const std::string bar = std::string(c.margin) + " |" + c.reset;

  out += std::string(c.severity) + severity_text(diagnostic.severity) + c.reset;
  out += std::string(c.bold) + ": " + diagnostic.message + c.reset + "\n";
  out += std::string(c.margin) + "  --> " + c.reset + position_text(source, diagnostic.span.start) +
         "\n";
  out += gutter + bar + "\n";
  out += std::string(c.margin) + line_number + c.reset + bar + " ";
  out += source.line_text(at.line);
  out += "\n";
  // The underline is as long as the span in bytes, even when the span runs past its line.
  std::size_t carets =
      diagnostic.span.end > diagnostic.span.start ? diagnostic.span.end - diagnostic.span.start : 1;
  // Columns are 1-based, hence the minus one: a span 4..7 on the first line has column 5 and gets
  // four spaces, then three carets. An empty span still gets one caret, so the position stays
  // visible.
  out += gutter + bar + " " + std::string(at.column - 1, ' ') + c.severity +
         std::string(carets, '^') + c.reset + "\n";
  // Related spans are resolved against the same source as the primary one and show only a position
  // and message, without an excerpt.
  for (const RelatedSpan& related : diagnostic.related) {
    out += gutter + " = at " + position_text(source, related.span.start) + ": " + related.message +
           "\n";
  }
  if (diagnostic.help) {
    out += gutter + " = help: " + *diagnostic.help + "\n";
  }
  if (diagnostic.note) {
    out += gutter + " = note: " + *diagnostic.note + "\n";
  }
  // The blank line separates this diagnostic from the next and also ends the last one.
  out += "\n";
}

}  // namespace

std::string render_diagnostics(const std::vector<Diagnostic>& diagnostics, std::string_view text,
                               const std::string& source_name, bool color) {
  std::string out;
  if (diagnostics.empty()) {
    return out;
  }
  // One Source serves the whole list. It views `text` without copying, which is fine because the
  // result owns its characters and the Source ends with this call.
  Source source(text, source_name);
  for (const Diagnostic& diagnostic : diagnostics) {
    render_one(diagnostic, source, color, out);
  }
  return out;
}

}  // namespace quarn::syntax
