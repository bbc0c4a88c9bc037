// Helpers for evaluator tests: expressions and fetch pipelines from source text, lowered as the
// runtime runs them, environments from JSON, and results as comparable text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "analysis/lower.h"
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

// The expression of the expression statement `text`, as written.
inline syntax::Expr parse_syntax_expr(std::string_view text) {
  syntax::Stmt stmt = first_stmt(text);
  if (auto* expr = std::get_if<syntax::Stmt::ExprStmt>(&stmt.node)) {
    return std::move(expr->expr);
  }
  ADD_FAILURE() << text << ": not an expression statement";
  return syntax::Expr{syntax::Expr::Null{}, {}};
}

// The expression of the expression statement `text`, lowered as a unit of its own.
inline lowered::Code parse_expr(std::string_view text) {
  return analysis::lower_expr(parse_syntax_expr(text));
}

// The pipeline of `fetch api / | <ops>`, lowered as a unit of its own.
inline lowered::Pipeline parse_ops(const std::string& ops) {
  syntax::Stmt stmt = first_stmt("fetch api / | " + ops);
  return analysis::lower_pipeline(std::get<syntax::Stmt::Fetch>(stmt.node)->pipeline);
}

// The value of `code` on `env`, with `item` as the pipeline item and `host` taking log lines.
inline Result<Value> evaluate_on(const lowered::Code& code, const Environment& env,
                                 const Value* item = nullptr, const EvalHost* host = nullptr) {
  Frame frame(code.frame, env);
  return evaluate(code.expr, EvalContext{frame.slots(), item, host});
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
