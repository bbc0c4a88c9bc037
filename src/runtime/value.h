// Runtime values: everything a running program handles (literals, variables, response bodies,
// request results, pipeline elements) is a Value, and this file holds the pure operations every
// runtime stage shares: equality, ordering, truthiness, display text, field reads, list views.
//
// A Value owns its contents outright, so copying one copies the whole tree and no change to
// one value is ever visible through another. Rare, large payloads (an error) are boxed so a
// Value stays small (40 bytes): lists of a million elements are common response bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "support/box.h"

namespace quarn::runtime {

struct MapEntry;
struct ErrorValue;

// How deeply lists, maps, Ok and Err payloads may nest. Evaluation refuses to build deeper
// values, so the recursive operations below (and destruction) cannot exhaust the native stack.
inline constexpr std::size_t kMaxValueDepth = 512;

struct Value {
  struct Null {};
  struct Bool {
    bool value;
  };
  struct Int {
    std::int64_t value;
  };
  struct Float {
    double value;
  };
  struct String {  // UTF-8
    std::string text;
  };
  struct Duration {
    std::uint64_t millis;
  };
  struct List {
    std::vector<Value> items;
  };
  // Keys are unique and kept in ascending byte-wise order; build with `from_entries` or `set`,
  // which keep that order.
  struct Map {
    std::vector<MapEntry> entries;

    // The value under `key`, or nullptr; a binary search.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Inserts or replaces the entry for `key` in place; linear in the map's size, so build
    // large maps with `from_entries`.
    void set(std::string key, Value value);
    // A map of `entries` in any order; of entries with equal keys the last one wins. Sorts
    // once: n log n.
    static Map from_entries(std::vector<MapEntry> entries);
  };
  struct Ok {
    Box<Value> value;
  };
  struct Err {
    Box<ErrorValue> error;
  };
  using Node = std::variant<Null, Bool, Int, Float, String, Duration, List, Map, Ok, Err>;
  Node node;

  Value() = default;
  Value(Null v) : node(v) {}                 // NOLINT: implicit by design
  Value(Bool v) : node(v) {}                 // NOLINT
  Value(Int v) : node(v) {}                  // NOLINT
  Value(Float v) : node(v) {}                // NOLINT
  Value(String v) : node(std::move(v)) {}    // NOLINT
  Value(Duration v) : node(v) {}             // NOLINT
  Value(List v) : node(std::move(v)) {}      // NOLINT
  Value(Map v) : node(std::move(v)) {}       // NOLINT
  Value(Ok v) : node(std::move(v)) {}        // NOLINT
  Value(Err v) : node(std::move(v)) {}       // NOLINT

  template <typename Alternative>
  bool is() const {
    return std::holds_alternative<Alternative>(node);
  }
  // The payload when the value is an `Alternative`, else nullptr.
  template <typename Alternative>
  const Alternative* as() const {
    return std::get_if<Alternative>(&node);
  }
  template <typename Alternative>
  Alternative* as() {
    return std::get_if<Alternative>(&node);
  }
};

struct MapEntry {
  std::string key;
  Value value;
};

// A failed request, or an error built by the program with `Err(...)`.
struct ErrorValue {
  std::string kind;                    // an error kind name, "ContractViolation", "Error", ...
  std::optional<std::uint16_t> status;  // the HTTP status when the error came from a response
  std::string message;
  std::optional<Value> payload;
};

// Hashes names so that maps keyed by std::string can be searched with a string_view.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

// The variables of one executing block. Its iteration order is never observable.
using Environment = std::unordered_map<std::string, Value, NameHash, std::equal_to<>>;

// Builders for the common shapes.
inline Value make_string(std::string text) { return Value::String{std::move(text)}; }
inline Value make_list(std::vector<Value> items) { return Value::List{std::move(items)}; }
inline Value make_ok(Value inner) { return Value::Ok{Box<Value>(std::move(inner))}; }
inline Value make_err(ErrorValue error) { return Value::Err{Box<ErrorValue>(std::move(error))}; }

// ---------------------------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------------------------

enum class Ordering { Less, Equal, Greater, Incomparable };

// Structural equality of `a` and `b`: same variant and equal contents; no numeric
// cross-equality (Int 1 differs from Float 1.0); a Float NaN equals nothing.
bool values_equal(const Value& a, const Value& b);

// The order of `a` and `b` used by `<`, `<=`, `>`, `>=` and `sort`: numbers (Int, Float,
// Duration in any mix) compare as doubles, strings byte-wise, everything else is incomparable.
Ordering compare_values(const Value& a, const Value& b);

// The truthiness of `value` used by `not`, `and`, `or`, `assert`, `filter`, `all`, `any`, `none`.
bool is_truthy(const Value& value);

// The compact, JSON-like display text of `value`: strings quoted, map keys sorted, no spaces.
std::string display_value(const Value& value);

// The plain text of `value`: a string's contents unquoted, else the display text. Used for
// interpolation, concatenation, `log`, URL parts and the result of a run.
std::string value_to_text(const Value& value);

// Appends the display text or the plain text of `value` to `out`.
void append_display(std::string& out, const Value& value);
void append_text(std::string& out, const Value& value);

// Reads the field `name` of `value`; never fails. A string's or list's "length" is its size (in
// Unicode scalar values for strings), a map yields the entry or Null, everything else Null.
Value get_field(const Value& value, std::string_view name);

// The elements of `value` seen as a list: Null is empty, a List its elements, any other value
// a single element. The view borrows from `value`.
std::span<const Value> list_view(const Value& value);

// The same elements as owned values: copied from `value`, or moved out of it.
std::vector<Value> as_list(const Value& value);
std::vector<Value> as_list(Value&& value);

// The number of Unicode scalar values in the UTF-8 `text`.
std::int64_t utf8_length(std::string_view text);

// Whether `bytes` are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// How deeply `value` nests (a scalar is 1, a list of scalars 2, an empty list 1); counting stops
// once it passes `limit`, so the walk never descends further than that.
std::size_t value_depth(const Value& value, std::size_t limit = kMaxValueDepth);

}  // namespace quarn::runtime
