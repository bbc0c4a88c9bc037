// The lowered declarations: each record field keeps its type's shape, whether it is optional and
// its constraint with the bounds lowered; each mock route keeps its encoded path segments and
// what its response is written as.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "analysis/declarations.h"
#include "analysis/lower_declarations.h"
#include "eval_support.h"
#include "support/overloaded.h"
#include "syntax/parser.h"

namespace quarn::runtime {
namespace {

using lowered::TypeShape;
using test::env_from_json;
using test::evaluate_on;
using test::shown;

// Rebuilds the source notation from the outermost shape inward: `Address?[][]` is a List of a List
// of an Optional of a Named, and each level adds its suffix after the text of what it wraps.
std::string shape_text(const TypeShape& shape) {
  return std::visit(
      Overloaded{
          [](const TypeShape::Named& named) { return named.name; },
          [](const TypeShape::List& list) { return shape_text(*list.element) + "[]"; },
          [](const TypeShape::Optional& optional) { return shape_text(*optional.inner) + "?"; },
          [](const TypeShape::Result& result) {
            // The error type is left out, so `Result<Address, NotFound>` is expected as
            // `Result<Address>`.
            return "Result<" + shape_text(*result.success) + ">";
          },
          [](const TypeShape::Response& response) {
            return "Response<" + shape_text(*response.body) + ">";
          },
          [](const TypeShape::Other&) { return std::string("other"); },
      },
      shape.node);
}

// The bounds are lowered code, so they are evaluated and their values printed. That is why
// `1s..2s` in the source is expected as `1000ms..2000ms`.
std::string constraint_text(const lowered::FieldConstraint& constraint) {
  // The bounds in these tests are literals, so they need no variables in scope.
  const Environment none;
  std::string text = constraint.on_length ? "length " : "";
  std::visit(Overloaded{
                 [&](const lowered::FieldConstraint::InRange& range) {
                   text += "in " + shown(evaluate_on(range.lo, none)) + ".." +
                           shown(evaluate_on(range.hi, none));
                 },
                 [&](const lowered::FieldConstraint::Compare& compare) {
                   text +=
                       std::string(compare.text) + " " + shown(evaluate_on(compare.value, none));
                 },
             },
             constraint.node);
  return text;
}

lowered::Declarations lowered_from(std::string_view text) {
  syntax::ParseResult parsed = syntax::parse(text);
  // The message after `<<` is evaluated only when the expectation fails, so the first diagnostic
  // is read only when there is one. An ASSERT cannot be used in a function that returns a value,
  // so lowering goes on even after a parse error.
  EXPECT_TRUE(parsed.diagnostics.empty()) << parsed.diagnostics[0].message;
  // `parsed` ends with this function, so the declarations returned must not borrow from it.
  return analysis::lower_declarations(parsed.program,
                                      analysis::build_declarations(parsed.program).types);
}

TEST(LoweredDeclarations, RecordsKeepShapesAndConstraints) {
  lowered::Declarations lowered = lowered_from(R"(
type Address { street: String, zip: String? where (length in 5..5) }
contract Person {
  name: String where (length >= 1),
  age: Int? where (in 0..150),
  home: Address?,
  homes: Address?[][],
  score: Float where (> 0.5),
  rank: Int where (< 10),
  level: Int where (<= 3),
  id: Int where (== 7),
  code: String where (!= "x"),
  first: String where (in "a".."m"),
  wait: Duration where (in 1s..2s),
  page: Result<Address, NotFound>,
  bare: Result<Address>,
  raw: Response<Address>,
  either: Address | Person,
  odd: Option<Address>,
}
)");
  std::vector<std::string> fields;
  // `Address` precedes `Person` both in the source and by name, so the expected list does not tell
  // which order `records` follows. Within a record the fields must keep their declared order.
  for (const auto& [record, record_fields] : lowered.records) {
    for (const lowered::RecordField& field : record_fields) {
      std::string text = record + "." + field.name + ": " + shape_text(field.type);
      if (field.constraint) {
        text += " where " + constraint_text(*field.constraint);
      }
      fields.push_back(std::move(text));
    }
  }
  // `Result` keeps its shape only with both arguments: `page` does, while the one-argument `bare`
  // becomes `other`, like the union `either` and the `Option` of `odd`.
  const std::vector<std::string> expected = {
      "Address.street: String",
      "Address.zip: String? where length in 5..5",
      "Person.name: String where length >= 1",
      "Person.age: Int? where in 0..150",
      "Person.home: Address?",
      "Person.homes: Address?[][]",
      "Person.score: Float where > 0.5",
      "Person.rank: Int where < 10",
      "Person.level: Int where <= 3",
      "Person.id: Int where == 7",
      "Person.code: String where != \"x\"",
      "Person.first: String where in \"a\"..\"m\"",
      "Person.wait: Duration where in 1000ms..2000ms",
      "Person.page: Result<Address>",
      "Person.bare: other",
      "Person.raw: Response<Address>",
      "Person.either: other",
      "Person.odd: other",
  };
  EXPECT_EQ(fields, expected);
}

TEST(LoweredDeclarations, MocksKeepRoutesAndAnswerShapes) {
  lowered::Declarations lowered = lowered_from(R"(
mock api {
  GET /users/{id} -> { id: id }
  get /files/{name}.json -> name
  GET /any/{x.y}/{1} -> NotFound
  GET /slow -> RateLimit({ wait: 5 })
  GET /bad -> BadRequest()
  GET /café/a<b -> HttpError
  POST / -> 1 + 2
}
mock billing { GET /x -> 1 }
mock api { GET / -> 2 }
)");
  // Gives values to the path parameters the answers read, so `{ id: id }` shows `{"id":"7"}`. A
  // name not set here, such as `NotFound`, shows as an undefined-variable error.
  const Environment env = env_from_json(R"({"id": "7", "name": "n"})");
  std::vector<std::string> routes;
  // Mocks of the same name are not merged: the second `mock api` is expected as an entry of its
  // own after `billing`.
  for (const lowered::Mock& mock : lowered.mocks) {
    for (const lowered::MockRoute& route : mock.routes) {
      std::string text = mock.name + " " + route.method + " ";
      for (const lowered::RouteSegment& segment : route.segments) {
        // `+` marks a segment that continues the previous one without a slash: `{name}.json` is
        // the parameter `name` followed by a joined `.json`, printed `/{name}+.json`.
        text += segment.joined ? "+" : "/";
        text += segment.is_param ? "{" + segment.text + "}" : segment.text;
      }
      // A bare name keeps both readings: `-> name` has the answer name `name` and also the value
      // `"n"`. A call such as `RateLimit({ wait: 5 })` has a name and a payload, and its value is
      // null.
      if (!route.answer.name.empty()) {
        text += " name " + route.answer.name;
      }
      if (route.answer.payload) {
        text += " payload " + shown(evaluate_on(*route.answer.payload, env));
      }
      text += " value " + shown(evaluate_on(route.answer.value, env));
      routes.push_back(std::move(text));
    }
  }
  // The path `/` has no segments, so the space after the method meets the one before `value`,
  // which gives the double space in `api POST  value 3`. Methods keep their case, and literal
  // segments are percent-encoded.
  const std::vector<std::string> expected = {
      "api GET /users/{id} value {\"id\":\"7\"}",
      "api get /files/{name}+.json name name value \"n\"",
      "api GET /any/{_}/{_} name NotFound value error: undefined variable `NotFound`",
      "api GET /slow name RateLimit payload {\"wait\":5} value null",
      "api GET /bad name BadRequest value null",
      "api GET /caf%C3%A9/a%3Cb name HttpError value error: undefined variable `HttpError`",
      "api POST  value 3",
      "billing GET /x value 1",
      "api GET  value 2",
  };
  EXPECT_EQ(routes, expected);
}

}  // namespace
}  // namespace quarn::runtime
