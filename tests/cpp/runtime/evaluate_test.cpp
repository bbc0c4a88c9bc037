// Expression evaluation: operators, names, literals, built-in calls and methods, the `Err`
// constructor shapes, pattern matching and expression-position match blocks.
#include "runtime/eval/evaluate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/eval_support.h"

namespace quarn::runtime {
namespace {

using test::env_from_json;
using test::evaluate_on;
using test::parse_expr;
using test::shown;

// `result` is compared in full, so an error row pins the exact wording of the message as well as
// the failure.
struct Row {
  const char* text;
  const char* result;  // display text, or "error: " and the message
};

// Variables shared by the tables. `HOME` is also set in the process by the names test, so that the
// two sources of a `$` name can be told apart.
Environment sample_env() {
  Environment env = env_from_json(R"({
    "xs": [2, 3], "seven": 7, "s": "a", "HOME": "from the program",
    "users": [{"name": "ann", "age": 30}, {"name": "bob", "age": 25}]
  })");
  // This error has a status but no payload, and `oops` below has neither. The match rows rely on
  // the difference: the inner name of `Err(NotFound(b))` becomes 404 here, while that of
  // `Err(Oops(b))` becomes null.
  env["r404"] = make_err(ErrorValue{"NotFound", 404, "HTTP 404", std::nullopt});
  env["oops"] = make_err(ErrorValue{"Oops", std::nullopt, "Oops", std::nullopt});
  return env;
}

// Parses, lowers and evaluates each row on its own, with a new frame over the same constant `env`,
// so no row sees names bound by another. A mismatch is reported with the row's text and the
// remaining rows still run. `text` must be an expression statement, and statements after the first
// are ignored.
void expect_rows(const std::vector<Row>& rows, const Environment& env,
                 const Value* item = nullptr) {
  for (const Row& row : rows) {
    EXPECT_EQ(shown(evaluate_on(parse_expr(row.text), env, item)), row.result) << row.text;
  }
}

// Integer arithmetic wraps at 64 bits: 3037000500 squared is 9223372037000250000, and taking off
// 2^64 leaves -9223372036709301616. The smallest integer is written as -9223372036854775807 - 1,
// and negating it gives the same value back. With a string on either side `+` joins text, using a
// list's JSON form. Durations count as float milliseconds in arithmetic, so 1500ms + 500ms equals
// 2000.0, yet they cannot be negated.
TEST(Evaluate, Operators) {
  // Equality keeps integers and floats apart while ordering compares their amounts, so `1 == 1.0`
  // is false but `1 <= 1.0` is true. `and` and `or` yield a boolean, not an operand, and skip the
  // right side once the left decides: `1 or missing` is true, whereas `1 and missing` has to read
  // the name and fails.
  expect_rows(
      {
          {R"("a" + 1)", R"("a1")"},
          {R"(1 + "a")", R"("1a")"},
          {R"("a" + null)", R"("anull")"},
          {R"("a" + "b")", R"("ab")"},
          {R"("a" + ["b", 1.0])", R"("a[\"b\",1]")"},
          {R"(s + s + s)", R"("aaa")"},
          {"9223372036854775807 + 1", "-9223372036854775808"},
          {"-9223372036854775807 - 2", "9223372036854775807"},
          {"3037000500 * 3037000500", "-9223372036709301616"},
          {"1500ms + 500ms == 2000.0", "true"},
          {"1s * 2 == 2000.0", "true"},
          {"2 * 1.5 == 3.0", "true"},
          {"1 + 1 == 2", "true"},
          {R"("a" - "b")", "error: arithmetic requires numbers"},
          {"null + 1", "error: arithmetic requires numbers"},
          {"[1] * 2", "error: arithmetic requires numbers"},
          {R"("a" < "b")", "true"},
          {R"("a" < 1)", "error: values are not comparable"},
          {"1 <= 1.0", "true"},
          {"2s > 1999", "true"},
          {"2 >= 3", "false"},
          {"null < null", "error: values are not comparable"},
          {"1 == 1.0", "false"},
          {"[1, {a: 1}] == [1, {a: 1}]", "true"},
          {"1 != 1.0", "true"},
          {R"(0 or "")", "false"},
          {R"(1 and "x")", "true"},
          {"null and missing", "false"},
          {"1 or missing", "true"},
          {"1 and missing", "error: undefined variable `missing`"},
          {"missing + 1", "error: undefined variable `missing`"},
          {"1 + missing", "error: undefined variable `missing`"},
          {"not []", "true"},
          {"-(-9223372036854775807 - 1)", "-9223372036854775808"},
          {"-seven", "-7"},
          {"-(0.0) == 0.0", "true"},
          {"-s", "error: cannot negate a non-number"},
          {"-(1s)", "error: cannot negate a non-number"},
      },
      sample_env());
}

// The process variables are set before the rows run because `$` names are looked up in the process
// when the program has no such variable. They stay set for later tests in the same process. The
// byte 0xff is not valid UTF-8, and such a variable reads as null, just like an unset one.
TEST(Evaluate, NamesLiteralsAndCollections) {
  ::setenv("QUARN_EVAL_TEST_SET", "from the process", 1);
  ::setenv("HOME", "from the process", 1);
  ::setenv("QUARN_EVAL_TEST_BAD", "\xff", 1);
  ::unsetenv("QUARN_EVAL_TEST_UNSET");
  // An unknown bare name is a failure, but an unknown `$` name is null. Interpolation inserts
  // strings without quotes and other values as display text. A repeated map key keeps its last
  // value. Spreading something that is not a list adds it as one element, so `[1, ...seven, 4]`
  // has three elements and `...null` contributes a null.
  expect_rows(
      {
          {"None", "null"},
          {"nothing", "error: undefined variable `nothing`"},
          {"$QUARN_EVAL_TEST_SET", R"("from the process")"},
          {"$HOME", R"("from the program")"},
          {"$QUARN_EVAL_TEST_UNSET", "null"},
          {"$QUARN_EVAL_TEST_BAD", "null"},
          {"250ms", "250ms"},
          {"1.0", "1"},
          {R"("x{xs}y{s}{null}")", R"("x[2,3]yanull")"},
          {R"("{missing}")", "error: undefined variable `missing`"},
          {".name", "null"},
          {"users.length", "2"},
          {"s.length", "1"},
          {"users.nope", "null"},
          {"{b: 1, a: [s]}", R"({"a":["a"],"b":1})"},
          {"{a: 1, a: 2}", R"({"a":2})"},
          {"User { id: 1 }", R"({"id":1})"},
          {"[1, ...xs, 4]", "[1,2,3,4]"},
          {"[1, ...seven, 4]", "[1,7,4]"},
          {"[...null, ...[[]]]", "[null,[]]"},
          {"[1, missing]", "error: undefined variable `missing`"},
          {"x => x", "error: a lambda is only valid inside a pipeline operator"},
      },
      sample_env());
}

// Indexing: lists by position (negative from the end), maps by key; anything that finds
// nothing is null, never a failure.
TEST(Evaluate, Indexes) {
  Environment env = sample_env();
  // The key "0" is a string, so that `m[0]` can show that an integer index is not converted to a
  // key.
  env["m"] = env_from_json(R"({"m": {"User-Agent": "qa", "type": 1, "0": "zero"}})").at("m");
  // A negative index counts from the end: with two elements, -1 means position 1 and -3 would mean
  // position -1, hence null. The two extreme integers check that this adjustment copes with the
  // whole 64-bit range. Only the lookup is lenient; an index expression that itself fails still
  // fails.
  expect_rows(
      {
          {"xs[0]", "2"},
          {"xs[1]", "3"},
          {"xs[-1]", "3"},
          {"xs[-2]", "2"},
          {"xs[2]", "null"},
          {"xs[-3]", "null"},
          {"xs[9223372036854775807]", "null"},
          {"xs[-9223372036854775807 - 1]", "null"},
          {"xs[\"0\"]", "null"},
          {"xs[0.0]", "null"},
          {"m[\"User-Agent\"]", R"("qa")"},
          {"m[\"user-agent\"]", "null"},
          {"m.type + m[\"type\"]", "2"},
          {"m[0]", "null"},
          {"users[-1].name", R"("bob")"},
          {"users[0][\"age\"]", "30"},
          {"[[1, 2], [3]][1][0]", "3"},
          {"{ \"a-b\": 1 }[\"a-b\"]", "1"},
          {"null[0]", "null"},
          {"s[0]", "null"},
          {"xs[missing]", "error: undefined variable `missing`"},
      },
      env);
}

// What is evaluated depends on the callee. An unknown function gives null without touching its
// arguments, and `Ok` ignores those after the first, so `missing` does no harm there. An unknown
// method does evaluate its receiver and fails on `missing`, but `fake` does not, which is why
// `missing.fake()` works.
TEST(Evaluate, Calls) {
  // `length` counts characters, not bytes: "héllo" is 5 although its UTF-8 form takes 6 bytes.
  // `fake` makes one record when the count is absent or not an integer, and none when it is
  // negative. `all` holds for an empty list and `any` does not; without a predicate the elements'
  // own truth is tested.
  expect_rows(
      {
          {"Ok(1)", "Ok(1)"},
          {"Ok()", "Ok(null)"},
          {"Ok(1, missing)", "Ok(1)"},
          {"Some(3)", "3"},
          {"Some()", "null"},
          {"None()", "null"},
          {"now()", R"("1970-01-01T00:00:00Z")"},
          {"uuid()", R"("00000000-0000-4000-8000-000000000000")"},
          {R"(length("héllo"))", "5"},
          {"length()", "null"},
          {"someflow(missing)", "null"},
          {"(x => x)(1)", "null"},
          {"xs.first()", "2"},
          {"xs.last()", "3"},
          {"[].first()", "null"},
          {"seven.last()", "7"},
          {"xs.length()", "2"},
          {"xs.sorted()", "null"},
          {"missing.sorted()", "error: undefined variable `missing`"},
          {"User.fake(2)", R"([{"id":1,"name":"item-1"},{"id":2,"name":"item-2"}])"},
          {"missing.fake()", R"([{"id":1,"name":"item-1"}])"},
          {R"(User.fake("3"))", R"([{"id":1,"name":"item-1"}])"},
          {"User.fake(-1)", "[]"},
          {"User.fake(100001)", "error: fake() makes at most 100000 records"},
          {"xs.all(x => x > 1)", "true"},
          {"users.all(.age > 26)", "false"},
          {"users.any(u => u.age > 26)", "true"},
          {"users.none(.age > 40)", "true"},
          {"[].all(x => false)", "true"},
          {"[].any()", "false"},
          {"[0, 1].any()", "true"},
          {"[0, null].none()", "true"},
          // Every element is tested before the answer, so a later failure still fails.
          {R"([1, "a"].any(x => x > 0))", "error: values are not comparable"},
      },
      sample_env());
}

// A bare name inside `Err` is taken as the kind and never looked up, so `Err(e)` succeeds although
// `e` is undefined. A called name gives the kind, and its argument becomes the payload. Other
// values become the message, as text, under the kind "Error".
TEST(Evaluate, ErrConstructorShapes) {
  struct ErrRow {
    const char* text;
    const char* kind;
    const char* message;
    const char* payload;  // display text, or "" when absent
  };
  // `NotFound()` has a payload that is null, which differs from having none. In `Err(xs.first(1))`
  // the payload is the argument 1, not the 2 that `xs.first()` would return.
  const ErrRow rows[] = {
      {"Err()", "Error", "Error", ""},
      {"Err(NotFound)", "NotFound", "NotFound", ""},
      {"Err(e)", "e", "e", ""},
      {"Err(NotFound(xs))", "NotFound", "NotFound", "[2,3]"},
      {"Err(NotFound())", "NotFound", "NotFound", "null"},
      {"Err(xs.first(1))", "Error", "Error", "1"},
      {R"(Err("went wrong"))", "Error", "went wrong", ""},
      {"Err([s])", "Error", R"(["a"])", ""},
  };
  Environment env = sample_env();
  for (const ErrRow& row : rows) {
    Result<Value> result = evaluate_on(parse_expr(row.text), env);
    // Must stop the test here, since the next line reads the value, which a failed result lacks.
    ASSERT_TRUE(result.ok()) << row.text << ": " << result.failure().message;
    const auto* err = result.value().as<Value::Err>();
    ASSERT_NE(err, nullptr) << row.text;
    EXPECT_EQ(err->error->kind, row.kind) << row.text;
    EXPECT_EQ(err->error->message, row.message) << row.text;
    EXPECT_FALSE(err->error->status.has_value()) << row.text;
    EXPECT_EQ(err->error->payload ? display_value(*err->error->payload) : "", row.payload)
        << row.text;
  }
  // A failing payload makes the whole expression fail instead of producing an `Err` value.
  EXPECT_EQ(shown(evaluate_on(parse_expr("Err(NotFound(missing))"), env)),
            "error: undefined variable `missing`");
}

// A lower-case name in a pattern binds whatever it meets and hides a variable of that name, so
// `match 1 { seven => seven }` is 1, not a comparison with 7. `Some` accepts any value but null
// and has no wrapper to remove, so `Some(x)` on 3 binds 3.
TEST(Evaluate, MatchExpressions) {
  // A block's value is that of its last expression statement, even with a `let` after it, and null
  // if there is none; `return` ends it early. A second `let` of a name may read the first: y is 1
  // + 1 = 2, then 2 * 10 = 20. `5 -> z` leaves `z` undefined. A failed assertion on a comparison
  // also reports both sides.
  expect_rows(
      {
          {"match r404 { Err(NotFound(b)) => b, _ => 0 }", "404"},
          {"match oops { Err(Oops(b)) => b }", "null"},
          {"match Err(NotFound({x: 1})) { Err(NotFound(b)) => b, _ => 0 }", R"({"x":1})"},
          {"match Err(NotFound(Err(Deep))) { Err(NotFound(Err(Deep))) => 1 }", "1"},
          {"match r404 { Err(Timeout) => 1, Err(e) => e }", "Err(NotFound)"},
          {"match r404 { Err => 1 }", "1"},
          {"match r404 { Err(_) => 1 }", "1"},
          {"match r404 { Ok(_) => 1, x => x }", "Err(NotFound)"},
          {"match Ok(5) { Ok(v) => v + 1 }", "6"},
          {"match Ok(5) { Ok => 1, _ => 2 }", "2"},
          {"match Ok(null) { Ok(None) => 1 }", "1"},
          {R"(match null { Some(x) => x, None => "none" })", R"("none")"},
          {"match 3 { Some(x) => x }", "3"},
          {"match 3 { Some => 1, _ => 2 }", "2"},
          {"match 3 { None => 1, Foo => 2 }", "error: no match arm applied"},
          {"match 1 { x => x + seven }", "8"},
          {"match 1 { seven => seven }", "1"},
          {"match missing { _ => 1 }", "error: undefined variable `missing`"},
          {"match 1 { _ => retry }", "error: `retry` is only valid in a statement-level match"},
          {"match 1 { x => {\n let y = x + 1\n let y = y * 10\n y\n } }", "20"},
          {"match 1 { x => {\n let x = x + 1\n x\n } }", "2"},
          {"match 1 { _ => {\n return 5\n 6\n } }", "5"},
          {"match 1 { _ => {\n return\n } }", "null"},
          {"match 1 { _ => {\n 3\n let a = 1\n } }", "3"},
          {"match 1 { _ => {\n let a = 1\n } }", "null"},
          {"match 1 { _ => {\n using mock m\n 4\n } }", "4"},
          {"match 1 { _ => {\n assert 0\n } }", "error: assertion failed: 0"},
          {"match 1 { _ => {\n assert 1 + 1 < 2 - 1\n } }",
           "error: assertion failed: 1 + 1 < 2 - 1 (left: 2, right: 1)"},
          {"match 1 { _ => {\n 5 -> z\n z\n } }", "error: undefined variable `z`"},
          {"match 1 { _ => {\n fetch api /x\n } }",
           "error: a fetch inside an expression-position match arm is not supported; lift it "
           "to a statement"},
          {"match 1 { _ => {\n parallel {\n 1\n }\n } }",
           "error: a fetch inside an expression-position match arm is not supported; lift it "
           "to a statement"},
      },
      sample_env());
}

TEST(Evaluate, PipelineItem) {
  Environment env = sample_env();
  Value item = env.at("users").as<Value::List>()->items[0];  // {"age":30,"name":"ann"}
  expect_rows(
      {
          {".name", R"("ann")"},
          {"match 1 { _ => .name }", R"("ann")"},
          {"match 1 { _ => {\n .name\n } }", "null"},  // blocks see no pipeline item
      },
      env, &item);
  struct ItemRow {
    const char* text;  // "" for no expression
    const char* result;
  };
  // A lambda's parameter and the leading-dot form both refer to the item, and a parameter hides a
  // variable of the same name: `seven => seven.name` reads the item, not 7.
  const ItemRow rows[] = {
      {"", R"({"age":30,"name":"ann"})"}, {".age + seven", "37"},
      {"u => u.age + seven", "37"},       {"seven => seven.name", R"("ann")"},
      {"u => .name", R"("ann")"},         {"u => match u { Some(v) => v.age }", "30"},
  };
  for (const ItemRow& row : rows) {
    // With no expression, "null" is lowered only to have a frame layout to build from; the null
    // `arg` below is what makes `apply_item_expr` return the item unchanged.
    lowered::Code code = parse_expr(row.text[0] ? row.text : "null");
    // The frame has to be built from the layout of this same `code`, and has to outlive the call,
    // because the context refers to its slots.
    Frame frame(code.frame, env);
    const lowered::Expr* arg = row.text[0] ? &code.expr : nullptr;
    EXPECT_EQ(shown(apply_item_expr(arg, EvalContext{frame.slots()}, item)), row.result)
        << row.text;
  }
}

TEST(Evaluate, LogLinesGoToTheHost) {
  std::vector<std::string> lines;
  // The line arrives as a view, so it is copied into a string that lasts beyond the callback.
  EvalHost host{[&](std::string_view line) { lines.emplace_back(line); }};
  Environment env = sample_env();
  Result<Value> result =
      evaluate_on(parse_expr("match 2 { x => {\n log \"x={x}\"\n log s\n log [s]\n x\n } }"), env,
                  nullptr, &host);
  // Log statements leave the block's value alone: it is still that of the final `x`.
  EXPECT_EQ(shown(result), "2");
  EXPECT_EQ(lines, (std::vector<std::string>{"x=2", "a", R"(["a"])"}));
}

TEST(Evaluate, PatternBindingsAreCopies) {
  Value error = make_err(ErrorValue{"NotFound", 404, "HTTP 404", std::nullopt});
  syntax::Stmt stmt = test::first_stmt("match r { Err(e) => 1, Err(NotFound(code)) => 2 }");
  // A reference into `stmt`, which must therefore stay alive until both patterns are lowered.
  const auto& match =
      std::get<syntax::Expr::MatchExpr>(std::get<syntax::Stmt::ExprStmt>(stmt.node).expr.node);
  const lowered::Pattern first = analysis::lower_pattern(match.arms[0].pattern);
  const lowered::Pattern second = analysis::lower_pattern(match.arms[1].pattern);
  auto whole = match_pattern(first, error);
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ((*whole)[0].first, "e");
  EXPECT_TRUE(values_equal((*whole)[0].second, error));
  auto status = match_pattern(second, error);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(display_value((*status)[0].second), "404");
  // No match is an empty optional, distinct from a match that binds nothing.
  EXPECT_FALSE(match_pattern(second, Value()).has_value());
}

// Nesting is limited when a value is built. The integer is level 1 and the loop wraps it 510
// times, so `deep` has 511 levels and `[deep]` just reaches the limit of 512.
TEST(Evaluate, ValuesNestBoundedly) {
  Value deep = Value::Int{0};
  for (std::size_t depth = 1; depth + 1 < kMaxValueDepth; ++depth) {
    deep = make_list({std::move(deep)});
  }
  // The environment gets its own copy, so `deep` can still be moved from further down.
  Environment env{{"deep", deep}};
  const std::string refusal = "error: a value may nest at most 512 levels deep";
  EXPECT_EQ(shown(evaluate_on(parse_expr("[deep]"), env)).substr(0, 4), "[[[[");
  // Now 512 levels, so any constructor that adds one more must refuse.
  env["deep"] = make_list({std::move(deep)});
  for (const char* text : {"[deep]", "{a: deep}", "Ok(deep)", "Err(K(deep))", "[1, ...[deep]]"}) {
    EXPECT_EQ(shown(evaluate_on(parse_expr(text), env)), refusal) << text;
  }
  // Spreading replaces the outer list instead of wrapping it, so the depth stays at 512 and is
  // accepted. Checking the first four characters is enough to tell the value from an error text.
  EXPECT_EQ(shown(evaluate_on(parse_expr("[...deep]"), env)).substr(0, 4), "[[[[");
}

}  // namespace
}  // namespace quarn::runtime
