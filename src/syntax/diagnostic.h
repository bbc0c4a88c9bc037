// Diagnostic: one finding about the program text (an error or a warning) with its primary span,
// related locations and optional help and note lines. Stages return lists of them; none print.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "syntax/source.h"

namespace quarn::syntax {

enum class Severity { Error, Warning };

// "error" or "warning".
const char* severity_text(Severity severity);

struct RelatedSpan {
  Span span;
  std::string message;
};

struct Diagnostic {
  Severity severity = Severity::Error;
  std::string message;               // one line: lower case, no final period
  Span span;                         // the primary location
  std::vector<RelatedSpan> related;  // secondary locations, in the order added
  std::optional<std::string> help;   // a suggested fix
  std::optional<std::string> note;   // the rule behind the finding

  static Diagnostic error(std::string message, Span span);
  static Diagnostic warning(std::string message, Span span);

  Diagnostic with_help(std::string text) &&;
  Diagnostic with_note(std::string text) &&;
  Diagnostic with_related(Span span, std::string message) &&;

  bool is_error() const { return severity == Severity::Error; }
};

// True when any diagnostic in `diagnostics` is an error.
bool has_errors(const std::vector<Diagnostic>& diagnostics);

}  // namespace quarn::syntax
