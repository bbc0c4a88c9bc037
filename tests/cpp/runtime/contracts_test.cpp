// Contract validation: response bodies (as JSON) against declarations with constraints, through
// the written type of a fetch binding.
#include "runtime/eval/contracts.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "analysis/declarations.h"
#include "analysis/lower_declarations.h"
#include "eval_support.h"
#include "runtime/eval/value_json.h"
#include "syntax/parser.h"

namespace quarn::runtime {
namespace {

// Checks values against the constraints of records that are themselves written as quarn source.
// The declarations are parsed and lowered to a record table, a type is lowered from a fetch
// binding built around its text, and a JSON body becomes a runtime value; validate_contract then
// takes all three and returns a violation text or nothing. The later tests build their values by
// hand, because they need Ok and Err wrappers and durations, which the JSON bodies here do not
// supply.
constexpr std::string_view kDeclarations = R"(
type Person {
  name: String,
  age: Int where (>= 0),
  nick: String? where (length <= 3),
}
contract Range { n: Number where (in 1..10) }
contract Words { w: String where (in "b".."d") }
contract Short { s: String where (length in 2..3) }
contract Many { tags: String[] where (length >= 2) }
contract Five { n: Int where (== 5) }
contract NotZero { n: Int where (!= 0) }
contract Below { n: Int where (< 10) }
contract Above { n: Int where (> 1.5) }
contract AtMost { n: Int where (<= 2) }
contract After { s: String where (> "m") }
contract Broken { n: Int where (< limit) }
contract BrokenRange { n: Int where (in 0..limit) }
contract Loose { a: Int, b: String[] }
contract Team { lead: Person, size: Int where (>= 1) }
)";

lowered::RecordTable declared_types() {
  syntax::ParseResult parsed = syntax::parse(kDeclarations);
  // The message operand is evaluated only when the expectation fails, and then the list has at
  // least one entry, so indexing it is valid.
  EXPECT_TRUE(parsed.diagnostics.empty()) << parsed.diagnostics[0].message;
  // Constraint bounds are not evaluated at this stage: the records that use the undefined `limit`
  // lower normally, and their error appears when a body is validated.
  return analysis::lower_records(analysis::build_declarations(parsed.program).types);
}

// The written type of the binding in `fetch api/x -> v: {type_text}`.
lowered::TypeShape written_type(std::string_view type_text) {
  // The statement must stay in this local variable, since the pointers taken below lead into it.
  syntax::Stmt stmt = test::first_stmt("fetch api/x -> v: " + std::string(type_text));
  const auto* boxed = std::get_if<syntax::Stmt::Fetch>(&stmt.node);
  // The variant holds the fetch statement in a box, so the first dereference reaches the box and
  // the second the statement.
  const syntax::FetchStmt* fetch = boxed == nullptr ? nullptr : &**boxed;
  if (fetch == nullptr || !fetch->bind || !fetch->bind->ty) {
    // An ASSERT macro cannot be used in a function that returns a value, so the failure is
    // recorded and a placeholder type named `?` is returned.
    ADD_FAILURE() << type_text << ": no typed binding";
    return lowered::TypeShape{lowered::TypeShape::Named{"?"}};
  }
  return analysis::lower_type(*fetch->bind->ty);
}

// One body checked against one written type; the name identifies the row when it fails.
struct Case {
  const char* name;
  const char* type;
  const char* body;      // JSON
  const char* expected;  // the violation, or "" when the body passes
};

const Case kCases[] = {
    // Fields without constraints are never looked at, nor are bodies of undeclared types.
    {"loose_accepts_null", "Loose", "null", ""},
    {"loose_accepts_number", "Loose", "42", ""},
    {"loose_accepts_wrong_types", "Loose", R"({"a":"x","b":7})", ""},
    {"builtin_name_passes", "String", "12", ""},
    {"unknown_name_passes", "Nobody", "null", ""},

    // Required, optional and missing fields.
    {"person_valid", "Person", R"({"name":"Ann","age":30,"nick":"an"})", ""},
    {"missing_required", "Person", R"({"name":"Ann"})",
     "contract `Person`: required field `age` is missing"},
    {"null_required", "Person", R"({"age":null})",
     "contract `Person`: required field `age` is missing"},
    {"null_body_named", "Person", "null", "contract `Person`: required field `age` is missing"},
    {"non_record_body", "Person", "[1,2]", "contract `Person`: required field `age` is missing"},
    {"optional_absent", "Person", R"({"age":1})", ""},
    {"optional_present_checked", "Person", R"({"age":1,"nick":"long"})",
     "contract `Person`: field `nick` violates `length <= 3`"},
    {"negative", "Person", R"({"age":-1})", "contract `Person`: field `age` violates `value >= 0`"},
    {"string_against_number", "Person", R"({"age":"x"})",
     "contract `Person`: field `age` violates `value >= 0`"},

    // Ranges are inclusive; numbers mix as doubles; strings compare byte-wise.
    {"range_low_edge", "Range", R"({"n":1})", ""},
    {"range_high_edge", "Range", R"({"n":10})", ""},
    {"range_float", "Range", R"({"n":9.5})", ""},
    {"range_below", "Range", R"({"n":0})", "contract `Range`: field `n` (0) is outside 1..10"},
    {"range_above", "Range", R"({"n":11})", "contract `Range`: field `n` (11) is outside 1..10"},
    {"range_string_subject", "Range", R"({"n":"5"})",
     "contract `Range`: field `n` (5) is outside 1..10"},
    {"range_strings_inside", "Words", R"({"w":"c"})", ""},
    {"range_strings_outside", "Words", R"({"w":"e"})",
     "contract `Words`: field `w` (e) is outside b..d"},
    {"range_number_against_strings", "Words", R"({"w":2})",
     "contract `Words`: field `w` (2) is outside b..d"},

    // Lengths count characters of strings and elements of lists.
    {"length_characters", "Short", R"({"s":"\u00e9\u00e9\u00e9"})", ""},
    {"length_too_short", "Short", R"({"s":"a"})",
     "contract `Short`: field `s` (1) is outside 2..3"},
    {"length_of_number", "Short", R"({"s":5})",
     "contract `Short`: field `s` (null) is outside 2..3"},
    {"length_list", "Many", R"({"tags":["a","b"]})", ""},
    {"length_list_short", "Many", R"({"tags":["a"]})",
     "contract `Many`: field `tags` violates `length >= 2`"},

    // Comparisons.
    {"equal", "Five", R"({"n":5})", ""},
    {"equal_rejects_float", "Five", R"({"n":5.0})",
     "contract `Five`: field `n` violates `value == 5`"},
    {"not_equal", "NotZero", R"({"n":0})", "contract `NotZero`: field `n` violates `value != 0`"},
    {"not_equal_other_kind", "NotZero", R"({"n":"0"})", ""},
    {"less", "Below", R"({"n":9.99})", ""},
    {"less_fails", "Below", R"({"n":10})", "contract `Below`: field `n` violates `value < 10`"},
    {"greater_float_bound", "Above", R"({"n":1})",
     "contract `Above`: field `n` violates `value > 1.5`"},
    {"at_most", "AtMost", R"({"n":2})", ""},
    {"at_most_fails", "AtMost", R"({"n":3})", "contract `AtMost`: field `n` violates `value <= 2`"},
    {"string_order", "After", R"({"s":"n"})", ""},
    {"string_order_fails", "After", R"({"s":"a"})",
     "contract `After`: field `s` violates `value > m`"},
    {"bool_is_not_ordered", "Below", R"({"n":true})",
     "contract `Below`: field `n` violates `value < 10`"},

    // A bound that fails to evaluate reports the evaluation's message.
    {"bound_fails", "Broken", R"({"n":1})", "undefined variable `limit`"},
    {"range_bound_fails", "BrokenRange", R"({"n":1})", "undefined variable `limit`"},

    // Walking the written type.
    {"nested_record_not_checked", "Team", R"({"lead":{"age":-5},"size":1})", ""},
    {"second_field_checked", "Team", R"({"lead":{},"size":0})",
     "contract `Team`: field `size` violates `value >= 1`"},
    {"optional_null_passes", "Person?", "null", ""},
    {"optional_value_checked", "Person?", R"({"age":-1})",
     "contract `Person`: field `age` violates `value >= 0`"},
    {"list_first_failure", "Range[]", R"([{"n":2},{"n":0},{"n":99}])",
     "contract `Range`: field `n` (0) is outside 1..10"},
    {"list_null_element", "Range[]", R"([{"n":2},null])",
     "contract `Range`: required field `n` is missing"},
    {"list_non_list_passes", "Range[]", R"({"n":0})", ""},
    {"list_null_passes", "Range[]", "null", ""},
    {"list_of_optional", "Range?[]", R"([null,{"n":3}])", ""},
    {"nested_lists", "Range[][]", R"([[{"n":1}],[{"n":12}]])",
     "contract `Range`: field `n` (12) is outside 1..10"},
    {"result_plain_body_passes", "Result<Range, NotFound>", R"({"n":0})", ""},
    {"union_passes", "Range | Five", R"({"n":0})", ""},
    {"other_generic_passes", "Option<Range>", R"({"n":0})", ""},
};

TEST(ContractsTest, ValidatesBodies) {
  // One table serves all rows; validation depends on the row's type and body.
  lowered::RecordTable types = declared_types();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<Value> body = value_from_json(c.body);
    // Ends the whole test when a body is not valid JSON, since the value is read right after; the
    // remaining rows are then not run.
    ASSERT_TRUE(body.ok()) << body.failure().message;
    std::optional<std::string> violation =
        validate_contract(body.value(), written_type(c.type), types);
    // A missing violation becomes the empty text, which is how the table writes a body that
    // passes.
    EXPECT_EQ(violation.value_or(""), c.expected);
  }
}

// A bare body passes a Result type unchecked, as the table shows, so the payload has to be wrapped
// before its constraints apply.
TEST(ContractsTest, ResultTypeChecksTheOkPayload) {
  lowered::RecordTable types = declared_types();
  lowered::TypeShape result = written_type("Result<Range, NotFound | Timeout>");
  // Zero lies just below the range 1..10, and the 4 in the next value lies within it.
  Value bad = make_ok(Value::Map::from_entries({{"n", Value::Int{0}}}));
  Value good = make_ok(Value::Map::from_entries({{"n", Value::Int{4}}}));
  Value err = make_err(ErrorValue{"NotFound", 404, "HTTP 404", std::nullopt});
  EXPECT_EQ(validate_contract(bad, result, types).value_or(""),
            "contract `Range`: field `n` (0) is outside 1..10");
  EXPECT_FALSE(validate_contract(good, result, types));
  // An Err has no payload of the success type, so there is nothing to check and it passes.
  EXPECT_FALSE(validate_contract(err, result, types));
  // With a single type argument the Result is not looked into, so even the payload rejected above
  // passes.
  EXPECT_FALSE(validate_contract(bad, written_type("Result<Range>"), types));
}

TEST(ContractsTest, DurationsCompareAsMilliseconds) {
  // Slow is not among the shared declarations, so this test parses and lowers a table of its own.
  syntax::ParseResult parsed = syntax::parse("contract Slow { d: Duration where (in 1s..2s) }");
  ASSERT_TRUE(parsed.diagnostics.empty());
  lowered::RecordTable types =
      analysis::lower_records(analysis::build_declarations(parsed.program).types);
  // A plain integer is compared with the duration bounds as a number of milliseconds: 1500 lies
  // between 1000 and 2000. The second value is a real duration, one millisecond past the upper
  // edge.
  Value inside = Value::Map::from_entries({{"d", Value::Int{1500}}});
  Value outside = Value::Map::from_entries({{"d", Value::Duration{2001}}});
  // The record is looked up by its name here, with no written type to walk first.
  EXPECT_FALSE(validate_declaration(inside, "Slow", types));
  // The bounds written as 1s and 2s are printed in milliseconds, in the same unit as the value.
  EXPECT_EQ(validate_declaration(outside, "Slow", types).value_or(""),
            "contract `Slow`: field `d` (2001ms) is outside 1000ms..2000ms");
}

}  // namespace
}  // namespace quarn::runtime
