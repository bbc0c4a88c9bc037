// Helpers for checker tests: parse a text, check it, and show the findings compactly.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "analysis/checker.h"
#include "syntax/parser.h"
#include "syntax/render.h"

namespace quarn::analysis::testing {

// Checks `text`, which must parse without diagnostics.
inline CheckResult check_text(std::string_view text) {
  syntax::ParseResult parsed = syntax::parse(text);
  EXPECT_TRUE(parsed.diagnostics.empty())
      << "parse failed:\n"
      << syntax::render_diagnostics(parsed.diagnostics, text, "<python>");
  return check_program(parsed.program);
}

// One line per finding of the check pass: the message, then " [help: ...]" when it has one.
inline std::string findings(std::string_view text) {
  std::string out;
  for (const syntax::Diagnostic& diagnostic : check_text(text).diagnostics) {
    if (!out.empty()) {
      out += '\n';
    }
    out += diagnostic.message;
    if (diagnostic.help) {
      out += " [help: " + *diagnostic.help + "]";
    }
  }
  return out;
}

// The check pass's findings rendered as users see them.
inline std::string rendered(std::string_view text) {
  return syntax::render_diagnostics(check_text(text).diagnostics, text, "<python>");
}

struct Row {
  const char* name;
  std::string source;
  std::string expected;  // findings(source)
};

inline void expect_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    EXPECT_EQ(findings(row.source), row.expected) << "case: " << row.name;
  }
}

}  // namespace quarn::analysis::testing
