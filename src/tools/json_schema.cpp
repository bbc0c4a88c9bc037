// JSON Schema export. Every object is built as a member list and sorted by make_object, so the
// output order is the byte order of the keys whatever the order of construction.
#include "tools/json_schema.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "analysis/types.h"
#include "support/overloaded.h"

namespace quarn::runtime {
namespace {

using syntax::BinOp;
using syntax::Constraint;
using syntax::Expr;

// Copies the view into an owned string, so the node outlives temporaries such as the "#/$defs/..."
// text built in named_type_schema.
JsonValue text(std::string_view s) {
  return JsonValue{std::string(s)};
}

// A constraint bound that is a number literal, as a JSON value (null for a non-finite
// float); nothing for any other expression.
std::optional<JsonValue> literal_bound(const Expr& expr) {
  if (const auto* i = std::get_if<Expr::Int>(&expr.node)) {
    return JsonValue{i->value};
  }
  if (const auto* f = std::get_if<Expr::Float>(&expr.node)) {
    // JSON has no notation for infinity or NaN, so such a bound must not reach the writer as a
    // number.
    if (!std::isfinite(f->value)) {
      return JsonValue{JsonValue::Null{}};
    }
    return JsonValue{f->value};
  }
  return std::nullopt;
}

// Lengths are whole numbers, so `length < v` is `length <= v - 1` and `length > v` is
// `length >= v + 1`: the bound that maxLength and minLength (both inclusive) need. `step` is
// -1 or +1; a float bound rounds to the next whole number on the side of the comparison.
JsonValue exclusive_length_bound(const JsonValue& bound, int step) {
  if (const auto* i = std::get_if<std::int64_t>(&bound.node)) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Stepping past either end of int64 would be signed overflow, which is undefined behaviour, so
    // a bound already at the end is returned unchanged.
    if ((step < 0 && *i == kMin) || (step > 0 && *i == kMax)) {
      return bound;
    }
    return JsonValue{*i + step};
  }
  if (const auto* d = std::get_if<double>(&bound.node)) {
    // `length < 4.5` gives ceil 5 - 1 = 4 and `length > 4.5` gives floor 4 + 1 = 5. A whole float
    // moves a full step: `length < 4.0` gives 3. The result stays a double.
    return JsonValue{step < 0 ? std::ceil(*d) - 1 : std::floor(*d) + 1};
  }
  return bound;  // null: a non-finite bound stays unusable
}

// The schema keywords that `constraint` adds to a field's schema.
std::vector<JsonMember> constraint_keywords(const Constraint& constraint) {
  std::vector<JsonMember> out;
  // An empty `value` adds nothing, so a bound that is not a number literal drops its keyword
  // silently instead of failing the export.
  auto add = [&](const char* key, std::optional<JsonValue> value) {
    if (value) {
      out.push_back(JsonMember{key, std::move(*value)});
    }
  };
  const bool on_length = constraint.on_length;
  std::visit(Overloaded{
                 [&](const Constraint::InRange& range) {
                   // The two ends are translated independently: when just one of them is a
                   // literal, the range still contributes that one keyword.
                   add(on_length ? "minLength" : "minimum", literal_bound(range.lo));
                   add(on_length ? "maxLength" : "maximum", literal_bound(range.hi));
                 },
                 [&](const Constraint::Compare& compare) {
                   std::optional<JsonValue> bound = literal_bound(compare.value);
                   if (!bound) {
                     return;
                   }
                   switch (compare.op) {
                     case BinOp::Eq:
                       if (on_length) {
                         // "const" would constrain the value itself, which is not a number.
                         add("minLength", *bound);
                         // Together with the line above this pins the length from both sides:
                         // `length == 8` gives minLength 8 and maxLength 8.
                         add("maxLength", bound);
                       } else {
                         add("const", bound);
                       }
                       break;
                     case BinOp::Lt:
                       // The schema vocabulary has exclusive keywords for numbers but none for
                       // lengths. So `< 10` on a value gives exclusiveMaximum 10, while `length <
                       // 10` is shifted to maxLength 9.
                       add(on_length ? "maxLength" : "exclusiveMaximum",
                           on_length ? exclusive_length_bound(*bound, -1) : *bound);
                       break;
                     case BinOp::Le:
                       add(on_length ? "maxLength" : "maximum", bound);
                       break;
                     case BinOp::Gt:
                       // Mirror of Lt: `> 10` on a value gives exclusiveMinimum 10, `length > 10`
                       // gives minLength 11.
                       add(on_length ? "minLength" : "exclusiveMinimum",
                           on_length ? exclusive_length_bound(*bound, +1) : *bound);
                       break;
                     case BinOp::Ge:
                       add(on_length ? "minLength" : "minimum", bound);
                       break;
                     default:
                       break;  // `!=` has no keyword
                   }
                 },
             },
             constraint.node);
  return out;
}

// Looks at the outermost node alone: `Int?` counts as optional, a list of `Int?` does not.
bool is_optional(const syntax::TypeRef& type) {
  return std::holds_alternative<syntax::TypeRef::Optional>(type.node);
}

JsonValue field_schema(const syntax::FieldDecl& field) {
  JsonValue schema = type_schema_of(field.ty);
  if (!field.constraint) {
    return schema;
  }
  // std::get throws unless the node is an object, so type_schema_of must return an object from
  // every branch, even for unconstrained types. A new branch returning, say, a bare `true` would
  // break constrained fields here.
  std::vector<JsonMember> members = std::move(std::get<JsonValue::Object>(schema.node).members);
  for (JsonMember& keyword : constraint_keywords(*field.constraint)) {
    members.push_back(std::move(keyword));
  }
  // The keywords were appended after the type's own members, so the list goes through make_object
  // again to restore key order: an `Int` field with `>= 1` ends as "minimum" before "type".
  return make_object(std::move(members));
}

// Optionality shows up only in "required": an optional field is left out of that list, while its
// property schema is that of the inner type. "required" is an array, so it keeps declaration
// order, unlike the sorted "properties".
JsonValue declaration_schema(const syntax::TypeDecl& decl) {
  std::vector<JsonMember> properties;
  std::vector<JsonValue> required;
  for (const syntax::FieldDecl& field : decl.fields) {
    properties.push_back(JsonMember{field.name, field_schema(field)});
    if (!is_optional(field.ty)) {
      required.push_back(text(field.name));
    }
  }
  return make_object({
      {"type", text("object")},
      {"title", text(decl.name)},
      {"properties", make_object(std::move(properties))},
      {"required", JsonValue{JsonValue::Array{std::move(required)}}},
      {"additionalProperties", JsonValue{true}},
  });
}

}  // namespace

JsonValue named_type_schema(std::string_view name) {
  struct Row {
    std::string_view name;
    std::string_view type;
    std::string_view format;  // empty: none
  };
  static constexpr Row kScalars[] = {
      {"Int", "integer", ""},
      {"Integer", "integer", ""},
      {"Float", "number", ""},
      {"Number", "number", ""},
      {"Str", "string", ""},
      {"String", "string", ""},
      {"Bool", "boolean", ""},
      {"Boolean", "boolean", ""},
      {"Null", "null", ""},
      {"Url", "string", "uri"},
      {"Email", "string", "email"},
      {"UUID", "string", "uuid"},
      {"Uuid", "string", "uuid"},
      {"Date", "string", "date"},
      {"Time", "string", "date-time"},
      {"DateTime", "string", "date-time"},
  };
  // The match is exact and case-sensitive, and the table is consulted before any reference is
  // made, so a listed name gives its scalar schema even if the program declares a type of that
  // name.
  for (const Row& row : kScalars) {
    if (row.name == name) {
      std::vector<JsonMember> members{{"type", text(row.type)}};
      if (!row.format.empty()) {
        members.push_back({"format", text(row.format)});
      }
      return make_object(std::move(members));
    }
  }
  // Nothing here checks that the name is declared; `User` gives "#/$defs/User" either way.
  return make_object({{"$ref", text("#/$defs/" + std::string(name))}});
}

JsonValue type_schema_of(const syntax::TypeRef& type) {
  using syntax::TypeRef;
  return std::visit(
      Overloaded{
          [](const TypeRef::Named& named) { return named_type_schema(named.name); },
          [](const TypeRef::Optional& optional) { return type_schema_of(*optional.inner); },
          [](const TypeRef::List& list) {
            return make_object({{"type", text("array")}, {"items", type_schema_of(*list.inner)}});
          },
          [&](const TypeRef::Generic& generic) {
            // The argument counts are checked before front() is used, which would be undefined on
            // an empty list. With another count, `Option` or a result type falls through to the
            // unconstrained schema.
            if ((analysis::result_generic(type) != nullptr && generic.args.size() == 2) ||
                (generic.name == "Option" && generic.args.size() == 1)) {
              return type_schema_of(generic.args.front());
            }
            // An empty schema object accepts every value.
            return JsonValue{JsonValue::Object{}};
          },
          [](const TypeRef::Union&) { return JsonValue{JsonValue::Object{}}; },
      },
      type.node);
}

std::optional<std::string> export_json_schema(const syntax::Program& program,
                                              std::string_view title) {
  std::vector<JsonMember> definitions;
  for (const syntax::Item& item : program.items) {
    if (const auto* decl = std::get_if<syntax::TypeDecl>(&item.node)) {
      definitions.push_back(JsonMember{decl->name, declaration_schema(*decl)});
    }
  }
  if (definitions.empty()) {
    return std::nullopt;
  }
  // The root has no "type" or "$ref" of its own, so by itself it constrains no instance; a
  // consumer points at an entry under "$defs".
  JsonValue root = make_object({
      {"$defs", make_object(std::move(definitions))},
      {"$schema", text(kJsonSchemaDialect)},
      {"title", text(title)},
  });
  return write_indented_json(root);
}

}  // namespace quarn::runtime
