// Rendering of diagnostics with source excerpts.
#include "syntax/render.h"

namespace quarn::syntax {
namespace {

std::string position_text(const Source& source, std::size_t offset) {
  LineCol at = source.line_col(offset);
  return source.name() + ":" + std::to_string(at.line) + ":" + std::to_string(at.column);
}

void render_one(const Diagnostic& diagnostic, const Source& source, std::string& out) {
  LineCol at = source.line_col(diagnostic.span.start);
  std::string line_number = std::to_string(at.line);
  std::string gutter(line_number.size(), ' ');

  out += severity_text(diagnostic.severity);
  out += ": " + diagnostic.message + "\n";
  out += "  --> " + position_text(source, diagnostic.span.start) + "\n";
  out += gutter + " |\n";
  out += line_number + " | ";
  out += source.line_text(at.line);
  out += "\n";
  // The underline is as long as the span in bytes, even when the span runs past its line.
  std::size_t carets = diagnostic.span.end > diagnostic.span.start
                           ? diagnostic.span.end - diagnostic.span.start
                           : 1;
  out += gutter + " | " + std::string(at.column - 1, ' ') + std::string(carets, '^') + "\n";
  for (const RelatedSpan& related : diagnostic.related) {
    out += gutter + " = at " + position_text(source, related.span.start) + ": " +
           related.message + "\n";
  }
  if (diagnostic.help) {
    out += gutter + " = help: " + *diagnostic.help + "\n";
  }
  if (diagnostic.note) {
    out += gutter + " = note: " + *diagnostic.note + "\n";
  }
  out += "\n";
}

}  // namespace

std::string render_diagnostics(const std::vector<Diagnostic>& diagnostics, std::string_view text,
                               const std::string& source_name) {
  std::string out;
  if (diagnostics.empty()) {
    return out;
  }
  Source source(text, source_name);
  for (const Diagnostic& diagnostic : diagnostics) {
    render_one(diagnostic, source, out);
  }
  return out;
}

}  // namespace quarn::syntax
