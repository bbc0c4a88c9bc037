// Diagnostic constructors and builders.
#include "syntax/diagnostic.h"

#include <algorithm>

namespace quarn::syntax {

// Builds diagnostics by value: error() and warning() set the severity, message and primary span,
// and the with_ builders add the rest. The builders need an rvalue and return a new object moved
// from it, so calls chain on a temporary, while a named Diagnostic must be passed through
// std::move and the result kept.
const char* severity_text(Severity severity) {
  return severity == Severity::Error ? "error" : "warning";
}

Diagnostic Diagnostic::error(std::string message, Span span) {
  // Positional, so it depends on the member order: no related spans, then help and note unset.
  return Diagnostic{Severity::Error, std::move(message), span, {}, std::nullopt, std::nullopt};
}

Diagnostic Diagnostic::warning(std::string message, Span span) {
  return Diagnostic{Severity::Warning, std::move(message), span, {}, std::nullopt, std::nullopt};
}

Diagnostic Diagnostic::with_help(std::string text) && {
  // A second call replaces the earlier help text, whereas with_related() accumulates.
  help = std::move(text);
  return std::move(*this);
}

Diagnostic Diagnostic::with_note(std::string text) && {
  note = std::move(text);
  return std::move(*this);
}

Diagnostic Diagnostic::with_related(Span related_span, std::string related_message) && {
  related.push_back({related_span, std::move(related_message)});
  return std::move(*this);
}

bool has_errors(const std::vector<Diagnostic>& diagnostics) {
  // An empty list or one holding only warnings gives false.
  return std::any_of(diagnostics.begin(), diagnostics.end(),
                     [](const Diagnostic& d) { return d.is_error(); });
}

}  // namespace quarn::syntax
