// A small owned JSON tree and its reader. The side tools that work on JSON samples read
// documents into this tree; objects keep their members in ascending byte order of the names,
// which is the order every consumer walks them in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/json_limits.h"
#include "support/result.h"

namespace quarn::runtime {

struct JsonMember;

struct JsonValue {
  struct Null {};
  struct Array {
    std::vector<JsonValue> items;
  };
  // Members sorted by name in ascending byte order, each name once; build with make_object.
  struct Object {
    std::vector<JsonMember> members;
  };
  // Integers written without fraction or exponent are std::int64_t, or std::uint64_t when
  // they only fit unsigned; every other number is a double.
  using Node =
      std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object>;
  Node node;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};


// An object holding `members` in ascending byte order of their names; of several members
// with one name the last in `members` is kept. O(n log n).
JsonValue make_object(std::vector<JsonMember> members);

// The member of `object` named `name`, or nullptr.
const JsonValue* find_member(const JsonValue::Object& object, std::string_view name);

// Reads `text` as one JSON document, which whitespace may follow. A fault is a Failure
// "invalid JSON: {what} at line {l} column {c}" (1-based, columns in bytes). Nesting deeper
// than `max_nesting` is a fault, so recursive walks over the result are safe; a document that
// wraps bodies of up to kMaxJsonNesting levels in a few levels of its own raises it.
Result<JsonValue> parse_json(std::string_view text, std::size_t max_nesting = kMaxJsonNesting);

}  // namespace quarn::runtime
