// JSON Schema export from source text: the whole document layout, field schemas of written
// types and constraints, which declarations take part, and the source-level entry.
#include "tools/json_schema.h"

#include <gtest/gtest.h>

#include <string>

#include "syntax/parser.h"
#include "tools/side_tools.h"

namespace quarn::runtime {
namespace {

// Parses quarn source and hands the resulting program to the exporter, returning the JSON Schema
// text or an empty optional when there is nothing to export. The tests below build on it: some
// compare the whole document, while field_schema wraps one field in a type, exports it, parses the
// JSON back and picks out that field's node, which one_line then flattens for comparison. The
// check on diagnostics is non-fatal, so a snippet with a syntax mistake is reported with its
// source and the export still runs.
std::optional<std::string> schema_of(std::string_view source, std::string_view title) {
  syntax::ParseResult parsed = syntax::parse(source);
  EXPECT_TRUE(parsed.diagnostics.empty()) << source;
  return export_json_schema(parsed.program, title);
}

// Indented JSON on one line: `{"a": 1, "b": []}`.
std::string one_line(std::string_view text) {
  // Joins lines by dropping each newline with the indentation after it, and puts back one space
  // where the break followed a comma. So `[`, newline, `1,`, newline, `2`, newline, `]` becomes
  // `[1, 2]`. Line breaks inside JSON strings are written as escapes, so they are not touched
  // here.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') {
      out += text[i];
      continue;
    }
    // Stops on the last space of the indentation, because the for loop's own increment then moves
    // to the first character of the next line.
    while (i + 1 < text.size() && text[i + 1] == ' ') {
      ++i;
    }
    if (!out.empty() && out.back() == ',') {
      out += ' ';
    }
  }
  return out;
}

// The exported schema of field `f` in `type T { f: {field} }`, on one line.
std::string field_schema(std::string_view field) {
  // The text may carry a constraint as well as a type, such as `Int where (<= 4)`, since it is
  // pasted straight after the colon. The type is named T because the walk below looks it up under
  // that name.
  std::optional<std::string> text = schema_of("type T { f: " + std::string(field) + " }", "t");
  Result<JsonValue> document = parse_json(text.value());
  // Points into the parsed document without copying, so `document` has to stay alive until the
  // node has been written out.
  const JsonValue* node = &document.value();
  for (const char* name : {"$defs", "T", "properties", "f"}) {
    // Each step expects an object: std::get throws if the current node holds another kind of
    // value.
    node = find_member(std::get<JsonValue::Object>(node->node), name);
  }
  return one_line(write_indented_json(*node));
}

// Includes the two-space indent, the comma and the newline, so it can be spliced between the
// `$defs` block and the title in an expected document.
constexpr std::string_view kDialectLine =
    "  \"$schema\": \"https://json-schema.org/draft/2020-12/schema\",\n";

// Pins the exact indentation and line breaks, which the tests going through one_line do not see.
// Members come out sorted by name, so email precedes id although it is declared second, and the
// optional email is left out of `required`.
TEST(JsonSchema, DocumentOfOneType) {
  EXPECT_EQ(schema_of("type User { id: Int, email: Email? }", "quarn types"),
            "{\n"
            "  \"$defs\": {\n"
            "    \"User\": {\n"
            "      \"additionalProperties\": true,\n"
            "      \"properties\": {\n"
            "        \"email\": {\n"
            "          \"format\": \"email\",\n"
            "          \"type\": \"string\"\n"
            "        },\n"
            "        \"id\": {\n"
            "          \"type\": \"integer\"\n"
            "        }\n"
            "      },\n"
            "      \"required\": [\n"
            "        \"id\"\n"
            "      ],\n"
            "      \"title\": \"User\",\n"
            "      \"type\": \"object\"\n"
            "    }\n"
            "  },\n" +
                std::string(kDialectLine) +
                "  \"title\": \"quarn types\"\n"
                "}");
}

// Member names written as strings are exported as they are, escaped only as JSON requires.
TEST(JsonSchema, KeepsMemberNamesAsWritten) {
  // Uppercase sorts before lowercase in byte order, which gives User-Agent, then a"b, then type.
  // The word `type` is also accepted as a member name here although it starts a declaration.
  std::string text = one_line(
      schema_of("type H { \"User-Agent\": String, type: Int, \"a\\\"b\": Bool? }", "t").value());
  EXPECT_NE(text.find("\"properties\": {\"User-Agent\": {\"type\": \"string\"}, "
                      "\"a\\\"b\": {\"type\": \"boolean\"}, "
                      "\"type\": {\"type\": \"integer\"}}, "
                      "\"required\": [\"User-Agent\", \"type\"]"),
            std::string::npos)
      << text;
}

TEST(JsonSchema, DeclarationsAndRequiredFields) {
  // The contract Zed is replaced by the later type Zed; the repeated field c keeps its later
  // schema and is required twice; Option<Int> is required, String? is not.
  const char* source =
      "endpoint api { base: \"https://x\" }\n"
      "contract Zed { old: Int }\n"
      "type Alpha { b: String?, a: Option<Int>, c: Int, c: String }\n"
      "let x = 1\n"
      "type Zed { z: Bool? }\n"
      "type Empty {}\n";
  // Both sides are flattened, so this compares content and member order but not layout. The
  // endpoint and the let add no entry to `$defs`, a type without fields still gets empty
  // `properties` and `required`, and the newline in the title survives flattening because it is
  // escaped.
  EXPECT_EQ(one_line(schema_of(source, "say \"hi\"\n").value()),
            one_line("{\n"
                     "  \"$defs\": {\n"
                     "    \"Alpha\": {\n"
                     "      \"additionalProperties\": true,\n"
                     "      \"properties\": {\n"
                     "        \"a\": {\n"
                     "          \"type\": \"integer\"\n"
                     "        },\n"
                     "        \"b\": {\n"
                     "          \"type\": \"string\"\n"
                     "        },\n"
                     "        \"c\": {\n"
                     "          \"type\": \"string\"\n"
                     "        }\n"
                     "      },\n"
                     "      \"required\": [\n"
                     "        \"a\",\n"
                     "        \"c\",\n"
                     "        \"c\"\n"
                     "      ],\n"
                     "      \"title\": \"Alpha\",\n"
                     "      \"type\": \"object\"\n"
                     "    },\n"
                     "    \"Empty\": {\n"
                     "      \"additionalProperties\": true,\n"
                     "      \"properties\": {},\n"
                     "      \"required\": [],\n"
                     "      \"title\": \"Empty\",\n"
                     "      \"type\": \"object\"\n"
                     "    },\n"
                     "    \"Zed\": {\n"
                     "      \"additionalProperties\": true,\n"
                     "      \"properties\": {\n"
                     "        \"z\": {\n"
                     "          \"type\": \"boolean\"\n"
                     "        }\n"
                     "      },\n"
                     "      \"required\": [],\n"
                     "      \"title\": \"Zed\",\n"
                     "      \"type\": \"object\"\n"
                     "    }\n"
                     "  },\n" +
                     std::string(kDialectLine) +
                     "  \"title\": \"say \\\"hi\\\"\\n\"\n"
                     "}"));
}

// Covers how a type's spelling selects its schema. Names are case-sensitive: `Int` is built in,
// while `int` becomes a reference, and a reference is written even though the wrapped source
// declares no such type. Option and Result yield the schema of their first argument when given one
// and two arguments respectively; a wrong count, another generic or a union gives the empty
// schema, which accepts any value.
TEST(JsonSchema, WrittenTypes) {
  struct Row {
    const char* type;
    const char* schema;
  };
  const Row rows[] = {
      {"Int", R"({"type": "integer"})"},
      {"Number", R"({"type": "number"})"},
      {"Str", R"({"type": "string"})"},
      {"Boolean", R"({"type": "boolean"})"},
      {"Null", R"({"type": "null"})"},
      {"Url", R"({"format": "uri", "type": "string"})"},
      {"Uuid", R"({"format": "uuid", "type": "string"})"},
      {"Date", R"({"format": "date", "type": "string"})"},
      {"Time", R"({"format": "date-time", "type": "string"})"},
      {"User", R"({"$ref": "#/$defs/User"})"},
      {"Secret", R"({"$ref": "#/$defs/Secret"})"},
      {"int", R"({"$ref": "#/$defs/int"})"},
      {"DateTime?", R"({"format": "date-time", "type": "string"})"},
      {"String[]", R"({"items": {"type": "string"}, "type": "array"})"},
      {"User[][]",
       R"({"items": {"items": {"$ref": "#/$defs/User"}, "type": "array"}, "type": "array"})"},
      {"Result<Int, NotFound>", R"({"type": "integer"})"},
      {"Option<Float[]>", R"({"items": {"type": "number"}, "type": "array"})"},
      {"Result<Int>", "{}"},
      {"Option<Int, Int>", "{}"},
      {"Map<String, Int>", "{}"},
      {"A | B", "{}"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(field_schema(row.type), row.schema) << row.type;
  }
}

TEST(JsonSchema, ConstraintKeywords) {
  // This is 1 followed by 400 zeros, beyond the largest double of about 1.8e308, so it reads as
  // infinity. JSON has no infinity, and the bound is expected as null.
  const std::string infinite = "1" + std::string(400, '0') + ".0";
  struct Row {
    // Owns its text because one row is concatenated at run time; a plain pointer into that
    // temporary would dangle by the time the loop reads it.
    std::string field;
    const char* schema;
  };
  // A range end contributes a bound when it is a plain number: `low..10` keeps just the maximum,
  // and `-1..1 + 2` keeps neither. Bounds keep the written kind of number, so 2.0 stays 2.0. For
  // strict lengths, `< 2.5` allows at most 2 and `> 2.0` at least 3; the largest signed 64-bit
  // value has no successor, so that bound stays where it is instead of overflowing.
  const Row rows[] = {
      {"Int where (in 0..150)", R"({"maximum": 150, "minimum": 0, "type": "integer"})"},
      {"String where (length in 1..80)", R"({"maxLength": 80, "minLength": 1, "type": "string"})"},
      {"Int where (in low..10)", R"({"maximum": 10, "type": "integer"})"},
      {"Int where (in -1..1 + 2)", R"({"type": "integer"})"},
      {"Int where (== 3)", R"({"const": 3, "type": "integer"})"},
      {"Int where (!= 3)", R"({"type": "integer"})"},
      {"Float where (< 2.5)", R"({"exclusiveMaximum": 2.5, "type": "number"})"},
      {"Int where (<= 4)", R"({"maximum": 4, "type": "integer"})"},
      {"Int where (> 2.0)", R"({"exclusiveMinimum": 2.0, "type": "integer"})"},
      {"Int where (>= 0.000000001)", R"({"minimum": 1e-9, "type": "integer"})"},
      {"Float where (>= " + infinite + ")", R"({"minimum": null, "type": "number"})"},
      {"Int where (>= $LIMIT)", R"({"type": "integer"})"},
      {"User where (>= 1)", R"({"$ref": "#/$defs/User", "minimum": 1})"},
      {"Int[] where (length >= 1)",
       R"({"items": {"type": "integer"}, "minLength": 1, "type": "array"})"},
      {"Int? where (<= 9)", R"({"maximum": 9, "type": "integer"})"},
      {"String where (length <= 80)", R"({"maxLength": 80, "type": "string"})"},
      // Lengths are whole numbers and maxLength/minLength are inclusive: a strict bound moves
      // by one, and an exact length bounds both sides.
      {"String where (length < 5)", R"({"maxLength": 4, "type": "string"})"},
      {"String where (length > 5)", R"({"minLength": 6, "type": "string"})"},
      {"String where (length == 3)", R"({"maxLength": 3, "minLength": 3, "type": "string"})"},
      {"String where (length < 2.5)", R"({"maxLength": 2.0, "type": "string"})"},
      {"String where (length > 2.0)", R"({"minLength": 3.0, "type": "string"})"},
      {"String where (length > 9223372036854775807)",
       R"({"minLength": 9223372036854775807, "type": "string"})"},
  };
  for (const Row& row : rows) {
    // The field text is streamed so that a failure names its row, and the remaining rows still
    // run.
    EXPECT_EQ(field_schema(row.field), row.schema) << row.field;
  }
}

TEST(JsonSchema, FromSource) {
  // The result has three outcomes: a failure, success with no text, and success with a document.
  // Empty source is the second: value() unwraps the success, and the optional inside is empty.
  EXPECT_EQ(json_schema_of_source("", "t", "<python>").value(), std::nullopt);
  // Source that parses but declares no type or contract also counts as success without a document.
  EXPECT_EQ(
      json_schema_of_source("endpoint api { base: \"https://x\" }\nlet x = 1", "t", "<python>")
          .value(),
      std::nullopt);
  // No checking: an unknown variable does not stop the export.
  EXPECT_TRUE(json_schema_of_source("type T {}\nlog nowhere", "t", "<python>").value());

  // The type's closing brace is missing, so parsing fails and the call returns a failure rather
  // than an empty optional.
  Result<std::optional<std::string>> failed =
      json_schema_of_source("type T { a: Int ", "t", "<python>");
  // Fatal on purpose, since the lines below read the failure and there would be none to read after
  // a success.
  ASSERT_FALSE(failed.ok());
  // Searching backwards from position 0 can match just at the start, which makes this a prefix
  // test.
  EXPECT_EQ(failed.failure().message.rfind("error: ", 0), 0u) << failed.failure().message;
  // The name passed as third argument must appear in front of the line number; the column after it
  // is left open.
  EXPECT_NE(failed.failure().message.find("<python>:1:"), std::string::npos);
}

}  // namespace
}  // namespace quarn::runtime
