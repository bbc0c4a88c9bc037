// Pipeline operators: each operator on list views, stable sorting with incomparable keys,
// unique and sum rules, argument failures, behaviour on large inputs, and the streaming form,
// which must give exactly what the whole-list form gives.
#include "runtime/eval/pipeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/element_fields.h"
#include "runtime/eval/item_fields.h"
#include "runtime/eval/value_json.h"
#include "runtime/eval_support.h"

namespace quarn::runtime {
namespace {

using test::env_from_json;
using test::evaluate_on;
using test::parse_expr;
using test::parse_ops;
using test::shown;

// The ages alternate 2, 3, 2, 3 so that sorting by age has ties. A stable sort gives a, c, b, d
// ascending and b, d, a, c descending, which is not the ascending order reversed. `seven` lets
// operator arguments read a variable.
Environment sample_env() {
  return env_from_json(R"({
    "seven": 7,
    "people": [{"n": "a", "age": 2}, {"n": "b", "age": 3}, {"n": "c", "age": 2},
               {"n": "d", "age": 3}]
  })");
}

// Each row evaluates its input expression, applies the operators to it and compares the shown
// text. Failures are compared the same way, as text starting with "error: ".
TEST(Pipeline, Operators) {
  struct Row {
    const char* input;  // an expression
    const char* ops;
    const char* result;
  };
  // Some results look odd at first. `[1, 1.0, 1]` keeps two values under unique(), since an
  // integer and a float are distinct there though both print as 1; the next row tells them apart
  // with `x == 1.0`. Integer sums stop at the 64-bit limits instead of wrapping. A missing sort
  // key counts as null and goes last. `take` reports its errors as limit(), and a negative count
  // takes or skips nothing.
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
      {"people", "sort(by: p => p.age)",
       "error: a lambda is only valid inside a pipeline operator"},
      {"people", "unique(by: p => p.age)",
       "error: a lambda is only valid inside a pipeline operator"},
      {"people", "sum(by: p => p.age)", "error: a lambda is only valid inside a pipeline operator"},
      {"people", "filter(.n > 1)", "error: values are not comparable"},
      {"people", "map(p => missing)", "error: undefined variable `missing`"},
      {"people", "count() | filter(x => x > \"a\")", "error: values are not comparable"},
  };
  // The input expression and the operators read the same environment, so both can use `people` and
  // `seven`.
  Environment env = sample_env();
  for (const Row& row : rows) {
    Result<Value> input = evaluate_on(parse_expr(row.input), env);
    // Fatal, because the next line takes the value out of the result, which a failed evaluation
    // does not have.
    ASSERT_TRUE(input.ok()) << row.input;
    EXPECT_EQ(shown(apply_pipeline(std::move(input.value()), parse_ops(row.ops), env)), row.result)
        << row.input << " | " << row.ops;
  }
}

// Operators treat null as an empty list and any other non-list as a list of one, as the `count()`
// on null and `map(.a)` on a record above show. With no operators that conversion must not happen:
// 3 stays 3 and does not become [3].
TEST(Pipeline, NoOperatorsLeaveTheInput) {
  EXPECT_EQ(shown(apply_pipeline(Value(), {}, Environment{})), "null");
  EXPECT_EQ(shown(apply_pipeline(Value::Int{3}, {}, Environment{})), "3");
}

// 7919 shares no factor with 50000, so the first 50000 records take each g from 0 to 49999 once
// and the rest repeat them. unique(by: .g) therefore keeps 50000 records, and the descending sort
// starts at 49999.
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
  // The operators read only fields of the element, so an empty environment is enough.
  Environment env;
  // The filter drops nothing, as i starts at 0, but it still has to run over the 50000 records
  // left by unique.
  Result<Value> result = apply_pipeline(
      make_list(std::move(records)),
      parse_ops("unique(by: .g) | sort(by: .g desc) | filter(.i >= 0) | map(.g) | limit(3)"), env);
  EXPECT_EQ(shown(result), "[49999,49998,49997]");
}

// How run_ops reads its input.
enum class Reading {
  Whole,      // apply_pipeline on the whole list
  Projected,  // element by element, records holding only the fields the pipeline can observe
  Probed,     // element by element, records built only once a leading filter keeps them
};

// The result of `ops` over the JSON array `input` and the log lines written, as one text.
std::string run_ops(std::string_view input, const lowered::Pipeline& ops, const Environment& env,
                    Reading reading) {
  // Declared before the host, whose callback writes to it by reference.
  std::string log;
  // Every line ends in `;`, so the expected texts show how many lines were written and in what
  // order.
  EvalHost host{[&](std::string_view line) { (log += line) += ';'; }};
  // The frame holds the slots that lambda parameters and the environment's variables are read
  // from. The context uses the slots and the host's address, so both must live until the pipeline
  // has finished.
  Frame frame(ops.frame, env);
  const EvalContext context{frame.slots(), nullptr, &host};
  // A placeholder, since a Result has to hold something; both branches below replace it.
  Result<Value> result = Failure{"not run"};
  if (reading == Reading::Whole) {
    result = apply_pipeline(value_from_json(input).value(), ops.stages, context);
  } else {
    // The stream must take the pipeline element by element. Were it not fused, the comparison
    // would not exercise the streaming form at all, so every row has to start with a suitable
    // stage.
    PipelineStream stream(ops.stages, context);
    EXPECT_TRUE(stream.is_fused());
    // Both live outside the branches because the reader gets pointers into them. At most one is
    // set, and an unset one is passed as a null pointer.
    std::optional<std::vector<std::string>> fields;
    std::optional<ElementProbe> probe;
    if (reading == Reading::Projected) {
      fields = analysis::element_fields_read(ops.stages);
    } else {
      // The probe is tied to the stream as well as to the filter's fields, so the stream must
      // exist first. `fields` stays unset here, so records that pass are not cut down to a subset
      // of their fields.
      probe = filter_probe(analysis::leading_filter_fields(ops.stages), stream);
    }
    // Elements go into the stream as they are parsed; no list of them is built here.
    Result<std::optional<Value>> read = read_json_elements(
        input, [&](Value element) { stream.push(std::move(element)); }, fields ? &*fields : nullptr,
        probe ? &*probe : nullptr);
    // Every input is a JSON array, so its elements all go through the callback and no value may
    // come back. A returned value would mean the input was not read element by element.
    EXPECT_TRUE(read.ok() && !read.value());
    // Only finish() gives the result, including a failure met while pushing, so it has to come
    // after the last element and before the log is read.
    result = stream.finish();
  }
  // The log part is added even when there are no lines or the pipeline failed, which is why such
  // expected texts end in "log ".
  return shown(result) + " log " + log;
}

// One expected text serves all three readings. The whole-list form sets the behaviour, and the two
// streaming forms must match it in result, in which error wins and in the order of log lines.
TEST(Pipeline, StreamingGivesWhatTheWholeListGives) {
  // p rises, r falls and q is the same throughout, so sorting by r reverses the records and
  // unique(by: .q) keeps just the first one left by the filter.
  const char* kRecords = R"([{"p":1,"q":1,"r":[3]},{"p":2,"q":1,"r":[2]},{"p":3,"q":1,"r":[1]}])";
  struct Row {
    const char* input;  // a JSON array
    const char* ops;
    const char* expected;
  };
  // The match block binds the element to v, logs it and yields it unchanged, so the map shows when
  // it ran without altering the data.
  const char* logged_map = "map(x => match x { v => {\n log \"m{v}\"\n v\n } })";
  // Logs each element it tests and keeps those above 1.
  const char* logged_filter = "filter(x => match x { v => {\n log \"f{v}\"\n v > 1\n } })";
  const std::string logged = std::string(logged_map) + " | " + logged_filter;
  // For [3,1] both filter lines must appear before 3 - "a" fails, although streaming could reach
  // that failure before it has looked at 1.
  const std::string failing_after_log = std::string(logged_filter) + " | map(x => x - \"a\")";
  // The count is itself an expression that logs. It has to be evaluated once, after the filter has
  // seen all elements, hence f1;f2;f3;count;.
  const std::string logged_count =
      std::string(logged_filter) + " | limit(match 1 { n => {\n log \"count\"\n n\n } })";
  // In the row with "b" the map logs all three elements, then the filter logs f1 and fb and stops,
  // as "b" > 1 cannot be compared; f3 never appears. Limits depend on their place: `limit(1)`
  // first never lets "x" reach a later stage, but after a filter it does not hide the failure on
  // "x", even though the element 1 has already filled it. The rows point into the strings above,
  // which must outlive them.
  const Row rows[] = {
      {"[]", "filter(x => x > 1)", "[] log "},
      {"[1,2,3,4,5]", "filter(x => x > 2) | count()", "3 log "},
      {R"([{"p":3,"s":true,"id":1},{"p":9,"s":false,"id":2},{"p":7,"s":true,"id":3},
          {"p":8,"s":true,"id":4}])",
       "filter(.p > 5 and .s) | sort(by: .p desc) | map(.id) | limit(10)", "[4,3] log "},
      {"[1,2,3,4,5]", "map(x => x * 10) | filter(x => x > 10) | limit(2) | map(x => x + 1)",
       "[21,31] log "},
      {"[1,2,3,4,5]", "limit(3) | filter(x => x != 2)", "[1,3] log "},
      {"[1,2,3,4,5]", "take(0) | map(x => x + 1)", "[] log "},
      {"[1,2,3,4,5]", "limit(2) | map(x => x) | limit(1)", "[1] log "},
      {"[5,4,3]", "pluck(x => x) | unique() | reverse()", "[3,4,5] log "},
      // A failure on a later element of an earlier stage wins over an earlier element's failure
      // in a later stage: the whole-list form runs the earlier stage over everything first.
      {R"([{"a":1,"b":"s"},{"a":2,"b":1},{"a":"z","b":1}])", "filter(.a > 0) | map(.b * 2)",
       "error: values are not comparable log "},
      {R"([{"a":1,"b":"s"},{"a":2,"b":1}])", "filter(.a > 0) | map(.b * 2)",
       "error: arithmetic requires numbers log "},
      {"[1,2,\"x\",4]", "limit(1) | map(x => x * 2) | filter(x => x > 1)", "[2] log "},
      {"[1,2,\"x\",4]", "filter(x => x > 0) | limit(1)", "error: values are not comparable log "},
      {"[1,2,3]", "filter(x => x > 0) | limit(\"2\")", "error: limit() expects an integer log "},
      {"[1,2,3]", "filter(x => x > 0) | sum()", "6 log "},
      // Log lines come stage by stage, and stop where the whole-list form stops.
      {"[1,2,3]", logged.c_str(), "[2,3] log m1;m2;m3;f1;f2;f3;"},
      {"[1,\"b\",3]", logged.c_str(), "error: values are not comparable log m1;mb;m3;f1;fb;"},
      {"[3,1]", failing_after_log.c_str(), "error: arithmetic requires numbers log f3;f1;"},
      {"[1,2,3]", logged_count.c_str(), "[2] log f1;f2;f3;count;"},
      // Records read with only the fields the pipeline reads: what is left out must never show.
      {kRecords, "filter(.p > 1)", R"([{"p":2,"q":1,"r":[2]},{"p":3,"q":1,"r":[1]}] log )"},
      {kRecords, "filter(.p > 1) | unique() | map(.q)", "[1,1] log "},
      {kRecords, "filter(.p > 1) | unique(by: .q) | map(.r)", "[[2]] log "},
      {kRecords, "filter(.p > 1) | sort(by: .r) | map(.q)", "[1,1] log "},
      {kRecords, "filter(.p > 2) | map(x => [\"{x}\", x.first()])",
       R"([["{\"p\":3,\"q\":1,\"r\":[1]}",{"p":3,"q":1,"r":[1]}]] log )"},
      {kRecords, "filter(.p > 0) | map(.length)", "[null,null,null] log "},
      {kRecords, "filter(.p > 0) | map(x => [x.q, $x.p])", "[[1,1],[1,2],[1,3]] log "},
      {kRecords, "filter(x => x.p > 1) | map(x => x)",
       R"([{"p":2,"q":1,"r":[2]},{"p":3,"q":1,"r":[1]}] log )"},
      {kRecords, "filter(.p > 1) | map(\"{.q}{.r}\")", R"(["1[2]","1[1]"] log )"},
      {kRecords, "filter(.p > 0) | skip(1) | reverse() | sum(by: .p)", "5 log "},
      {kRecords, "filter(.p > 0) | limit(2) | map(.q)", "[1,1] log "},
      // Missing fields, fields nested in skipped values, repeated names, non-record elements.
      {R"([{"p":2,"skip":{"a":[1,{"p":"\u00e9 \"x\""}],"b":[]},"q":{"n":[5]}},{"q":1},
          {"p":2,"q":3,"q":4},[1,2],"abc",7,null])",
       "filter(.q != 0) | map([.p, .q.n, .length])",
       R"([[2,[5],null],[null,null,null],[2,null,null],[null,null,2],[null,null,3],)"
       R"([null,null,null],[null,null,null]] log )"},
      // A failure in the predicate on a later record still comes first.
      {R"([{"p":2,"q":"s"},{"p":"z","q":1}])", "filter(.p > 1) | map(.q * 2)",
       "error: values are not comparable log "},
  };
  Environment env = sample_env();
  for (const Row& row : rows) {
    // Parsed once and shared by the three runs, which must leave it unchanged.
    lowered::Pipeline ops = parse_ops(row.ops);
    EXPECT_EQ(run_ops(row.input, ops, env, Reading::Whole), row.expected) << row.ops;
    for (Reading reading : {Reading::Projected, Reading::Probed}) {
      // The number printed is the Reading: 1 for Projected, 2 for Probed.
      EXPECT_EQ(run_ops(row.input, ops, env, reading), row.expected)
          << row.input << " | " << row.ops << " read " << static_cast<int>(reading);
    }
  }
}

// These pipelines must not be fused. The answer is known as soon as the stream is built, before
// any element is pushed.
TEST(Pipeline, StreamingNeedsALeadingElementStage) {
  Environment env;
  // A leading limit is allowed only when an element stage follows it: `limit(3) | filter(...)`
  // streams in the test above, but a limit followed by sort or by another limit does not.
  // `limit("x") | map(...)` is refused too, as its count is not an integer.
  for (const char* ops : {"sort(by: .a)", "limit(3) | sort(by: .a)", "count()",
                          "limit(2) | limit(1)", "limit(\"x\") | map(x => x)"}) {
    lowered::Pipeline parsed = parse_ops(ops);
    Frame frame(parsed.frame, env);
    EXPECT_FALSE(PipelineStream(parsed.stages, EvalContext{frame.slots()}).is_fused()) << ops;
  }
}

}  // namespace
}  // namespace quarn::runtime
