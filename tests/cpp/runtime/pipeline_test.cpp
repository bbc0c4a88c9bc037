// Pipeline operators: each operator on list views, stable sorting with incomparable keys,
// unique and sum rules, argument failures, and behaviour on large inputs.
#include "runtime/pipeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/eval_support.h"

namespace quarn::runtime {
namespace {

using test::env_from_json;
using test::parse_expr;
using test::shown;

// The pipeline of `fetch api / | <ops>`.
std::vector<syntax::PipelineOp> parse_ops(const std::string& ops) {
  syntax::Stmt stmt = test::first_stmt("fetch api / | " + ops);
  return std::get<syntax::FetchStmt>(stmt.node).pipeline;
}

Environment sample_env() {
  return env_from_json(R"({
    "seven": 7,
    "people": [{"n": "a", "age": 2}, {"n": "b", "age": 3}, {"n": "c", "age": 2},
               {"n": "d", "age": 3}]
  })");
}

TEST(Pipeline, Operators) {
  struct Row {
    const char* input;  // an expression
    const char* ops;
    const char* result;
  };
  const Row rows[] = {
      {"people", "filter(.age > 2) | map(.n)", R"(["b","d"])"},
      {"people", "filter(p => p.age < seven and p.n != \"a\") | count()", "3"},
      {"people", "map(p => p.age * 10)", "[20,30,20,30]"},
      {"people", "map(.missing)", "[null,null,null,null]"},
      {"people", "pluck(.n) | take(2)", R"(["a","b"])"},
      {"people", "sort(by: .age) | map(.n)", R"(["a","c","b","d"])"},
      {"people", "sort(by: .age desc) | map(.n)", R"(["b","d","a","c"])"},
      {"people", "sort(by: .n desc) | map(.n)", R"(["d","c","b","a"])"},
      {R"([{s: "b"}, {s: "B"}, {s: "é"}, {s: "a"}])", "sort(by: .s) | map(.s)",
       R"(["B","a","b","é"])"},
      {"[{k: 2.5}, {k: 1}, {k: 2s}, {k: 2}]", "sort(by: .k) | map(.k)", "[1,2,2.5,2000ms]"},
      {"[{k: 3}, {}, {k: 1}, {k: 2}]", "sort(by: .k) | map(.k)", "[1,2,3,null]"},
      {"[{k: 1}, {k: \"x\"}, {k: 0}]", "sort(by: .k) | map(.k)", R"([0,1,"x"])"},
      {"[1, 2, 3]", "limit(2)", "[1,2]"},
      {"[1, 2, 3]", "limit(5)", "[1,2,3]"},
      {"[1, 2, 3]", "limit(-3)", "[]"},
      {"[1, 2, 3]", "skip(1)", "[2,3]"},
      {"[1, 2, 3]", "skip(100)", "[]"},
      {"[1, 2, 3]", "skip(-1)", "[1,2,3]"},
      {"[1, 2, 3]", "reverse()", "[3,2,1]"},
      {"[1, 1.0, 1]", "unique()", "[1,1]"},
      {"[1, 1.0, 1]", "unique() | map(x => x == 1.0)", "[false,true]"},
      {R"([0.0, -0.0, "1", [1], [1], {a: 1}, {a: 1}, null, null, Ok(1), Ok(1)])", "unique()",
       R"([0,"1",[1],{"a":1},null,Ok(1)])"},
      {"[Err(A), Err(A), Err(A(1)), Err(A(1)), Err(A(2))]", "unique() | count()", "3"},
      {"people", "unique(by: .age) | map(.n)", R"(["a","b"])"},
      {"people", "unique(by: .nope) | map(.n)", R"(["a"])"},
      {"[[1, [2]], 3, []]", "flatten()", "[1,[2],3]"},
      {"null", "count()", "0"},
      {"{a: 1}", "map(.a)", "[1]"},
      {"[1, 2]", "count() | map(x => x + 1)", "[3]"},
      {"[1, 2.5]", "sum()", "3.5"},
      {"[]", "sum()", "0"},
      {"[1, 2] ", "sum() | map(x => x == 3)", "[true]"},
      {"[9223372036854775807, 9223372036854775807]", "sum()", "9223372036854775807"},
      {"[-9223372036854775807, -9223372036854775807]", "sum()", "-9223372036854775808"},
      {"people", "sum(by: .age)", "10"},
      {R"(["1"])", "sum()", "error: sum() expects numbers"},
      {"[1, 1s]", "sum()", "error: sum() expects numbers"},
      {"[1, null]", "sum()", "error: sum() expects numbers"},
      {"[1]", "limit(\"2\")", "error: limit() expects an integer"},
      {"[1]", "take(1.0)", "error: limit() expects an integer"},
      {"[1]", "skip(null)", "error: skip() expects an integer"},
      {"[1]", "limit(seven)", "[1]"},
      {"[{x: 1}]", "limit(.x)", "error: limit() expects an integer"},
      {"people", "sort(by: p => p.age)", "error: a lambda is only valid inside a pipeline operator"},
      {"people", "unique(by: p => p.age)",
       "error: a lambda is only valid inside a pipeline operator"},
      {"people", "sum(by: p => p.age)", "error: a lambda is only valid inside a pipeline operator"},
      {"people", "filter(.n > 1)", "error: values are not comparable"},
      {"people", "map(p => missing)", "error: undefined variable `missing`"},
      {"people", "count() | filter(x => x > \"a\")", "error: values are not comparable"},
  };
  Environment env = sample_env();
  for (const Row& row : rows) {
    Result<Value> input = evaluate(parse_expr(row.input), env);
    ASSERT_TRUE(input.ok()) << row.input;
    EXPECT_EQ(shown(apply_pipeline(std::move(input.value()), parse_ops(row.ops), env)),
              row.result)
        << row.input << " | " << row.ops;
  }
}

TEST(Pipeline, NoOperatorsLeaveTheInput) {
  EXPECT_EQ(shown(apply_pipeline(Value(), {}, Environment{})), "null");
  EXPECT_EQ(shown(apply_pipeline(Value::Int{3}, {}, Environment{})), "3");
}

TEST(Pipeline, LargeInputs) {
  // Quadratic sorting or unique would take minutes here.
  const std::int64_t n = 100000;
  std::vector<Value> records;
  for (std::int64_t i = 0; i < n; ++i) {
    std::vector<MapEntry> entries;
    entries.push_back(MapEntry{"g", Value::Int{(i * 7919) % (n / 2)}});
    entries.push_back(MapEntry{"i", Value::Int{i}});
    records.push_back(Value::Map{std::move(entries)});
  }
  Environment env;
  Result<Value> result = apply_pipeline(
      make_list(std::move(records)),
      parse_ops("unique(by: .g) | sort(by: .g desc) | filter(.i >= 0) | map(.g) | limit(3)"),
      env);
  EXPECT_EQ(shown(result), "[49999,49998,49997]");
}

}  // namespace
}  // namespace quarn::runtime
