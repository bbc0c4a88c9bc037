// JSON Schema export: the whole document layout, field schemas of written types and
// constraints, and which declarations take part.
#include "runtime/json_schema.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "runtime/json_writer.h"

namespace quarn::runtime {
namespace {

using syntax::BinOp;
using syntax::Constraint;
using syntax::Expr;
using syntax::FieldDecl;
using syntax::Item;
using syntax::Program;
using syntax::TypeDecl;
using syntax::TypeRef;

// These builders each wrap one alternative of TypeRef and take their parts by value, so they nest
// freely: list(list(named("User"))) is a list of lists of User.
TypeRef named(std::string name) { return TypeRef{TypeRef::Named{std::move(name)}}; }
TypeRef optional(TypeRef inner) { return TypeRef{TypeRef::Optional{std::move(inner)}}; }
TypeRef list(TypeRef inner) { return TypeRef{TypeRef::List{std::move(inner)}}; }
// Neither the name nor the number of arguments is checked here, which lets the tables below build
// shapes such as Option with no argument or Result with one.
TypeRef generic(std::string name, std::vector<TypeRef> args) {
  return TypeRef{TypeRef::Generic{std::move(name), std::move(args)}};
}
TypeRef union_of(std::vector<TypeRef> members) {
  return TypeRef{TypeRef::Union{std::move(members)}};
}

// The trailing empty braces value-initialize the second member of Expr; the builders here set only
// the expression itself.
Expr int_literal(std::int64_t value) { return Expr{Expr::Int{value}, {}}; }
Expr float_literal(double value) { return Expr{Expr::Float{value}, {}}; }
Expr var(std::string name) { return Expr{Expr::Var{std::move(name)}, {}}; }
// Builds an addition node without folding it, so sum(1, 2) stays an expression and does not count
// as the literal 3.
Expr sum(Expr lhs, Expr rhs) {
  return Expr{Expr::Binary{BinOp::Add, std::move(lhs), std::move(rhs)}, {}};
}

// Bounds are expressions, not numbers, so either side can be something other than a literal. With
// on_length the same pair limits the length instead of the value: 1 and 80 then come out as
// minLength and maxLength rather than minimum and maximum.
Constraint in_range(Expr lo, Expr hi, bool on_length = false) {
  return Constraint{on_length, Constraint::InRange{std::move(lo), std::move(hi)}};
}
Constraint compare(BinOp op, Expr value, bool on_length = false) {
  return Constraint{on_length, Constraint::Compare{op, std::move(value)}};
}

// Leaving the constraint out gives an empty optional, so the exported schema holds only what the
// type itself contributes.
FieldDecl field(std::string name, TypeRef type, std::optional<Constraint> constraint = {}) {
  return FieldDecl{std::move(name), std::move(type), std::move(constraint), {}};
}
// The flag is passed with its name in a comment at the call site, because a bare true after the
// field list would not say what it selects.
Item type_decl(std::string name, std::vector<FieldDecl> fields, bool is_contract = false) {
  return Item{TypeDecl{std::move(name), {}, is_contract, std::move(fields), {}}};
}

// Indented JSON on one line: `{"a": 1, "b": []}`.
std::string one_line(std::string_view text) {
  std::string out;
  // Only raw newline characters are treated as layout. A newline inside a JSON string is written
  // as a backslash and an n, so it passes through unchanged.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') {
      out += text[i];
      continue;
    }
    // Swallows the indentation after a newline. The loop stops on the last space, and the outer
    // increment then moves to the first character of the next line.
    while (i + 1 < text.size() && text[i + 1] == ' ') {
      ++i;
    }
    // A line break after a comma becomes one space, while one after an opening brace or before a
    // closing one vanishes. Thus "1," followed by a newline and four spaces becomes "1, ", and "{"
    // followed by the same stays "{".
    if (!out.empty() && out.back() == ',') {
      out += ' ';
    }
  }
  return out;
}

// The exported schema of field `f` in a program holding only `type T { f: ... }`, on one line.
std::string exported_field(FieldDecl f) {
  // Goes through the full export and then parses the text back, so the tables can state just the
  // field's schema and not the document around it.
  Program program;
  program.items.push_back(type_decl("T", {std::move(f)}));
  std::optional<std::string> text = export_json_schema(program, "t");
  Result<JsonValue> document = parse_json(text.value());
  // The pointer walks inside the parsed document, which therefore has to stay alive until the
  // final write.
  const JsonValue* node = &document.value();
  // The path is fixed, so the caller must name its field "f"; the type name "T" has to match the
  // declaration added above.
  for (const char* name : {"$defs", "T", "properties", "f"}) {
    node = find_member(std::get<JsonValue::Object>(node->node), name);
  }
  // The node is printed again after parsing, so number spellings expected by the tables, such as
  // 2.0 or 1e-9, depend on the parser and the writer as well as on the exporter.
  return one_line(write_indented_json(*node));
}

// A std::string rather than a plain literal, so that + can join it to the literals on either side.
// It carries its own indentation, comma and newline, and stands between "$defs" and "title"
// because keys come out in sorted order.
const std::string kDialectLine =
    "  \"$schema\": \"https://json-schema.org/draft/2020-12/schema\",\n";

// Pins the exact text, including indentation and the lack of a final newline. The fields are
// declared id first, yet "email" precedes "id" because properties are sorted; the optional email
// is left out of "required".
TEST(JsonSchema, DocumentOfOneType) {
  Program program;
  program.items.push_back(
      type_decl("User", {field("id", named("Int")), field("email", optional(named("Email")))}));
  EXPECT_EQ(export_json_schema(program, "quarn types"),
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
                kDialectLine +
                "  \"title\": \"quarn types\"\n"
                "}");
}

TEST(JsonSchema, DeclarationsAndRequiredFields) {
  // The contract Zed is replaced by the later type Zed; the repeated field c keeps its later
  // schema and is required twice; Option<Int> is required, String? is not.
  Program program;
  // An endpoint adds no entry to "$defs", so the expected document holds only Alpha, Empty and
  // Zed.
  program.items.push_back(Item{syntax::EndpointDecl{"api", {}, {}, {}}});
  program.items.push_back(type_decl("Zed", {}, /*is_contract=*/true));
  // Fields b and the later c both export as a plain string; being optional shows only in the
  // missing "required" entry for b.
  program.items.push_back(type_decl("Alpha", {field("b", optional(named("String"))),
                                              field("a", generic("Option", {named("Int")})),
                                              field("c", named("Int")),
                                              field("c", named("String"))}));
  program.items.push_back(type_decl("Zed", {field("z", optional(named("Bool")))}));
  // A type without fields still writes "properties" as an empty object and "required" as an empty
  // array instead of dropping the keys.
  program.items.push_back(type_decl("Empty", {}));
  // Both sides are flattened, so this compares content and key order but not indentation. The
  // title holds quotes and a newline to check that they are escaped.
  EXPECT_EQ(one_line(export_json_schema(program, "say \"hi\"\n").value()),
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
                     kDialectLine +
                     "  \"title\": \"say \\\"hi\\\"\\n\"\n"
                     "}"));
}

// The result is an empty optional, not a document with empty "$defs", both for a program with no
// items and for one whose items are just an endpoint and a statement.
TEST(JsonSchema, NoDocumentWithoutDeclarations) {
  Program program;
  EXPECT_EQ(export_json_schema(program, "t"), std::nullopt);
  program.items.push_back(Item{syntax::EndpointDecl{"api", {}, {}, {}}});
  program.items.push_back(Item{syntax::Stmt{syntax::Stmt::Log{int_literal(1)}, {}}});
  EXPECT_EQ(export_json_schema(program, "t"), std::nullopt);
}

TEST(JsonSchema, WrittenTypes) {
  struct Row {
    TypeRef type;
    const char* schema;
  };
  // Several spellings share a schema, such as Float and Number, or Time and DateTime. Matching is
  // case-sensitive, so "int" is taken as a reference like any other unknown name, and a reference
  // is written even though the program declares only T. Option takes the schema of its argument
  // and Result that of its first, but with the wrong number of arguments they give the empty
  // schema, which accepts any value. Map and unions give it too.
  const Row rows[] = {
      {named("Int"), R"({"type": "integer"})"},
      {named("Number"), R"({"type": "number"})"},
      {named("Str"), R"({"type": "string"})"},
      {named("Boolean"), R"({"type": "boolean"})"},
      {named("Null"), R"({"type": "null"})"},
      {named("Url"), R"({"format": "uri", "type": "string"})"},
      {named("Uuid"), R"({"format": "uuid", "type": "string"})"},
      {named("Date"), R"({"format": "date", "type": "string"})"},
      {named("Time"), R"({"format": "date-time", "type": "string"})"},
      {named("User"), R"({"$ref": "#/$defs/User"})"},
      {named("Secret"), R"({"$ref": "#/$defs/Secret"})"},
      {named("int"), R"({"$ref": "#/$defs/int"})"},
      {optional(named("DateTime")), R"({"format": "date-time", "type": "string"})"},
      {list(named("String")), R"({"items": {"type": "string"}, "type": "array"})"},
      {list(list(named("User"))),
       R"({"items": {"items": {"$ref": "#/$defs/User"}, "type": "array"}, "type": "array"})"},
      {generic("Result", {named("Int"), named("NotFound")}), R"({"type": "integer"})"},
      {generic("Option", {list(named("Float"))}),
       R"({"items": {"type": "number"}, "type": "array"})"},
      {generic("Result", {named("Int")}), "{}"},
      {generic("Option", {}), "{}"},
      {generic("Map", {named("String"), named("Int")}), "{}"},
      {union_of({named("A"), named("B")}), "{}"},
  };
  for (const Row& row : rows) {
    // Streams the expected schema into the failure message, since these rows have no name of their
    // own.
    EXPECT_EQ(exported_field(field("f", row.type)), row.schema) << "expected " << row.schema;
  }
}

TEST(JsonSchema, ConstraintKeywords) {
  // The largest int64 has no successor, so the "length > max" row expects the bound to stay at
  // 9223372036854775807 where other strict bounds move up by one.
  constexpr auto kMaxInt = std::numeric_limits<std::int64_t>::max();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* name;
    TypeRef type;
    Constraint constraint;
    const char* schema;
  };
  // A bound that is not a literal is dropped on its own, leaving the other in place, and != adds
  // no keyword. Integer and float literals keep their kind in the output. For float lengths the
  // strict bound moves to the nearest whole number that satisfies it: below 2.5 the longest length
  // is 2, written 2.0, and above 2.0 the shortest is 3, written 3.0. On a reference the keyword
  // sits beside "$ref", which this dialect allows.
  const Row rows[] = {
      {"range", named("Int"), in_range(int_literal(0), int_literal(150)),
       R"({"maximum": 150, "minimum": 0, "type": "integer"})"},
      {"length range", named("String"), in_range(int_literal(1), int_literal(80), true),
       R"({"maxLength": 80, "minLength": 1, "type": "string"})"},
      {"one literal bound", named("Int"), in_range(var("low"), int_literal(10)),
       R"({"maximum": 10, "type": "integer"})"},
      {"no literal bound", named("Int"), in_range(sum(int_literal(1), int_literal(2)), var("x")),
       R"({"type": "integer"})"},
      {"==", named("Int"), compare(BinOp::Eq, int_literal(3)),
       R"({"const": 3, "type": "integer"})"},
      {"!=", named("Int"), compare(BinOp::Ne, int_literal(3)), R"({"type": "integer"})"},
      {"<", named("Float"), compare(BinOp::Lt, float_literal(2.5)),
       R"({"exclusiveMaximum": 2.5, "type": "number"})"},
      {"<=", named("Int"), compare(BinOp::Le, int_literal(-4)),
       R"({"maximum": -4, "type": "integer"})"},
      {">", named("Int"), compare(BinOp::Gt, float_literal(2.0)),
       R"({"exclusiveMinimum": 2.0, "type": "integer"})"},
      {">=", named("Int"), compare(BinOp::Ge, float_literal(1e-9)),
       R"({"minimum": 1e-9, "type": "integer"})"},
      {"not finite", named("Float"), compare(BinOp::Ge, float_literal(-kInf)),
       R"({"minimum": null, "type": "number"})"},
      {"not a literal", named("Int"), compare(BinOp::Ge, var("x")), R"({"type": "integer"})"},
      {"on a reference", named("User"), compare(BinOp::Ge, int_literal(1)),
       R"({"$ref": "#/$defs/User", "minimum": 1})"},
      {"length of a list", list(named("Int")), compare(BinOp::Ge, int_literal(1), true),
       R"({"items": {"type": "integer"}, "minLength": 1, "type": "array"})"},
      {"optional with constraint", optional(named("Int")), compare(BinOp::Le, int_literal(9)),
       R"({"maximum": 9, "type": "integer"})"},
      {"length <=", named("String"), compare(BinOp::Le, int_literal(80), true),
       R"({"maxLength": 80, "type": "string"})"},
      // Lengths are whole numbers and maxLength/minLength are inclusive: a strict bound moves
      // by one, and an exact length bounds both sides.
      {"length <", named("String"), compare(BinOp::Lt, int_literal(5), true),
       R"({"maxLength": 4, "type": "string"})"},
      {"length >", named("String"), compare(BinOp::Gt, int_literal(5), true),
       R"({"minLength": 6, "type": "string"})"},
      {"length ==", named("String"), compare(BinOp::Eq, int_literal(3), true),
       R"({"maxLength": 3, "minLength": 3, "type": "string"})"},
      {"length < float", named("String"), compare(BinOp::Lt, float_literal(2.5), true),
       R"({"maxLength": 2.0, "type": "string"})"},
      {"length > float", named("String"), compare(BinOp::Gt, float_literal(2.0), true),
       R"({"minLength": 3.0, "type": "string"})"},
      {"length > max", named("String"), compare(BinOp::Gt, int_literal(kMaxInt), true),
       R"({"minLength": 9223372036854775807, "type": "string"})"},
  };
  for (const Row& row : rows) {
    // The row name labels a failure, because different constraints can expect the same schema, as
    // "!=" and "not a literal" do.
    EXPECT_EQ(exported_field(field("f", row.type, row.constraint)), row.schema) << row.name;
  }
}

}  // namespace
}  // namespace quarn::runtime
