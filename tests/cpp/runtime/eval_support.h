// Helpers for evaluator tests: expressions and fetch pipelines from source text, environments
// from JSON, and results as comparable text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "runtime/eval/evaluate.h"
#include "runtime/eval/value_json.h"
#include "syntax/parser.h"

namespace quarn::runtime::test {

// The first statement of `text`, which must parse without diagnostics.
inline syntax::Stmt first_stmt(std::string_view text) {
  syntax::ParseResult parsed = syntax::parse(text);
  EXPECT_TRUE(parsed.diagnostics.empty())
      << text << ": " << (parsed.diagnostics.empty() ? "" : parsed.diagnostics[0].message);
  for (syntax::Item& item : parsed.program.items) {
    if (auto* stmt = std::get_if<syntax::Stmt>(&item.node)) {
      return std::move(*stmt);
    }
  }
  ADD_FAILURE() << text << ": no statement";
  return syntax::Stmt{syntax::Stmt::UsingMock{}, {}};
}

// The expression of the expression statement `text`.
inline syntax::Expr parse_expr(std::string_view text) {
  syntax::Stmt stmt = first_stmt(text);
  if (auto* expr = std::get_if<syntax::Stmt::ExprStmt>(&stmt.node)) {
    return std::move(expr->expr);
  }
  ADD_FAILURE() << text << ": not an expression statement";
  return syntax::Expr{syntax::Expr::Null{}, {}};
}

// The variables of the JSON object `json`, one per member.
inline Environment env_from_json(std::string_view json) {
  Result<Value> value = value_from_json(json);
  EXPECT_TRUE(value.ok()) << (value.ok() ? "" : value.failure().message);
  Environment env;
  if (value.ok()) {
    for (MapEntry& entry : value.value().as<Value::Map>()->entries) {
      env.emplace(std::move(entry.key), std::move(entry.value));
    }
  }
  return env;
}

// The display text of a result, or "error: " and its message.
inline std::string shown(const Result<Value>& result) {
  return result.ok() ? display_value(result.value()) : "error: " + result.failure().message;
}

}  // namespace quarn::runtime::test
