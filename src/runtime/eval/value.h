// Runtime values: everything a running program handles (literals, variables, response bodies,
// request results, pipeline elements) is a Value, and this file holds the pure operations every
// runtime stage shares: equality, ordering, truthiness, display text, field reads, list views.
//
// A Value owns its contents outright, so copying one copies the whole tree and no change to
// one value is ever visible through another. Rare, large payloads (an error) are boxed so a
// Value stays small (40 bytes): lists of a million elements are common response bodies. Map
// keys are MapKeys (8 bytes), shared between the records of one JSON document, so a record
// field costs 48 bytes plus whatever its value holds on the heap.
#pragma once

#include <atomic>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "support/box.h"
#include "support/flat_hash.h"

namespace quarn::runtime {

struct MapEntry;
struct ErrorValue;

// The key of a map entry: immutable UTF-8 text in eight bytes. Up to seven bytes sit inline;
// a longer key is one shared, reference-counted block, so copying a key never copies its text
// and records read from one document can hold one copy of each field name between them.
class MapKey {
 public:
  MapKey() = default;
  MapKey(std::string_view text);                                       // NOLINT: implicit by design
  MapKey(const std::string& text) : MapKey(std::string_view(text)) {}  // NOLINT
  MapKey(const char* text) : MapKey(std::string_view(text)) {}         // NOLINT
  MapKey(const MapKey& other) : word_(other.word_) { retain(); }
  MapKey(MapKey&& other) noexcept : word_(std::exchange(other.word_, 0)) {}
  MapKey& operator=(const MapKey& other) {
    MapKey copy(other);
    std::swap(word_, copy.word_);
    return *this;
  }
  MapKey& operator=(MapKey&& other) noexcept {
    std::swap(word_, other.word_);
    return *this;
  }
  ~MapKey() { release(); }

  std::string_view view() const {
    if (word_ & kInline) {
      return {reinterpret_cast<const char*>(&word_) + 1, (word_ & 0xFF) >> 1};
    }
    if (word_ == 0) {
      return {};
    }
    const Shared* shared = as_shared();
    return {shared->text, shared->size};
  }
  operator std::string_view() const { return view(); }          // NOLINT
  operator std::string() const { return std::string(view()); }  // NOLINT
  bool empty() const { return view().empty(); }
  std::size_t size() const { return view().size(); }
  int compare(std::string_view other) const { return view().compare(other); }

  friend bool operator==(const MapKey& a, const MapKey& b) {
    return a.word_ == b.word_ || a.view() == b.view();
  }
  friend std::strong_ordering operator<=>(const MapKey& a, const MapKey& b) {
    return a.view() <=> b.view();
  }
  // Against any text (std::string, std::string_view, a literal) without converting it first.
  template <typename Text>
    requires(std::is_convertible_v<const Text&, std::string_view> && !std::is_same_v<Text, MapKey>)
  friend bool operator==(const MapKey& a, const Text& b) {
    return a.view() == std::string_view(b);
  }
  template <typename Text>
    requires(std::is_convertible_v<const Text&, std::string_view> && !std::is_same_v<Text, MapKey>)
  friend std::strong_ordering operator<=>(const MapKey& a, const Text& b) {
    return a.view() <=> std::string_view(b);
  }

 private:
  static_assert(std::endian::native == std::endian::little, "inline keys follow their tag byte");
  static constexpr std::uint64_t kInline = 1;  // low bit of the tag byte; a block is aligned
  struct Shared {
    std::atomic<std::uint64_t> refs;
    std::size_t size;
    char text[1];  // `size` bytes
  };
  Shared* as_shared() const {
    return reinterpret_cast<Shared*>(static_cast<std::uintptr_t>(word_));
  }
  void retain() const {
    if (word_ != 0 && !(word_ & kInline)) {
      as_shared()->refs.fetch_add(1, std::memory_order_relaxed);
    }
  }
  void release();

  // 0: empty; low bit set: inline, length in the tag byte's upper bits, text in the next
  // seven bytes; otherwise a pointer to the shared block.
  std::uint64_t word_ = 0;
};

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

  // The constructors are defined below MapEntry: building the variant needs every alternative
  // complete, and a Map's entries hold Values.
  Value() = default;
  Value(Null v);      // NOLINT: implicit by design
  Value(Bool v);      // NOLINT
  Value(Int v);       // NOLINT
  Value(Float v);     // NOLINT
  Value(String v);    // NOLINT
  Value(Duration v);  // NOLINT
  Value(List v);      // NOLINT
  Value(Map v);       // NOLINT
  Value(Ok v);        // NOLINT
  Value(Err v);       // NOLINT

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
  MapKey key;
  Value value;
};

inline Value::Value(Null v) : node(v) {}
inline Value::Value(Bool v) : node(v) {}
inline Value::Value(Int v) : node(v) {}
inline Value::Value(Float v) : node(v) {}
inline Value::Value(String v) : node(std::move(v)) {}
inline Value::Value(Duration v) : node(v) {}
inline Value::Value(List v) : node(std::move(v)) {}
inline Value::Value(Map v) : node(std::move(v)) {}
inline Value::Value(Ok v) : node(std::move(v)) {}
inline Value::Value(Err v) : node(std::move(v)) {}

// A failed request, or an error built by the program with `Err(...)`.
struct ErrorValue {
  std::string kind;                     // an error kind name, "ContractViolation", "Error", ...
  std::optional<std::uint16_t> status;  // the HTTP status when the error came from a response
  std::string message;
  std::optional<Value> payload;
};

// Variables by name, for evaluating a unit that stands on its own (a mock's response, a
// contract's bound) and for binding names from outside at a run's entry. Its iteration order is
// never observable.
using Environment = std::unordered_map<std::string, Value, NameHash, std::equal_to<>>;

// The variables of one run of a block, by the slots of its layout (RunPlan::variables); null where
// nothing is bound. A value is never changed in place: binding replaces the pointer, so a copy of
// the vector (what a wave's fetches read) keeps what was bound when it was taken, and copies no
// value.
using BlockVariables = std::vector<std::shared_ptr<const Value>>;

// Builders for the common shapes.
inline Value make_string(std::string text) {
  return Value::String{std::move(text)};
}
inline Value make_list(std::vector<Value> items) {
  return Value::List{std::move(items)};
}
inline Value make_ok(Value inner) {
  return Value::Ok{Box<Value>(std::move(inner))};
}
inline Value make_err(ErrorValue error) {
  return Value::Err{Box<ErrorValue>(std::move(error))};
}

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

// How deeply `value` nests (a scalar is 1, a list of scalars 2, an empty list 1); counting stops
// once it passes `limit`, so the walk never descends further than that.
std::size_t value_depth(const Value& value, std::size_t limit = kMaxValueDepth);

}  // namespace quarn::runtime
