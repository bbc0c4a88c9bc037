// Runtime values: maps, equality, ordering, truthiness, display text, field reads, list views.
#include "runtime/eval/value.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "support/escape.h"
#include "support/number_text.h"
#include "support/overloaded.h"
#include "support/utf8.h"

namespace quarn::runtime {

// ---------------------------------------------------------------------------------------------
// Map keys
// ---------------------------------------------------------------------------------------------

MapKey::MapKey(std::string_view text) {
  // Empty text keeps the word at 0, which view() reads as an empty key, so no block is allocated
  // for it.
  if (text.empty()) {
    return;
  }
  // The word is eight bytes and one holds the tag, so at most seven bytes of text fit inline; an
  // eight-byte key already takes a block.
  if (text.size() < sizeof(word_)) {
    // The tag byte is the length shifted past the inline bit: for "id" it is 1 | (2 << 1) = 5, and
    // view() gets the length back as 5 >> 1 = 2. The assignment also zeroes the unused text bytes,
    // so equal inline keys have equal words and operator== can match them without looking at the
    // text.
    word_ = kInline | (std::uint64_t{text.size()} << 1);
    std::memcpy(reinterpret_cast<char*>(&word_) + 1, text.data(), text.size());
    return;
  }
  // The block is the header plus exactly the text's bytes, with no terminator, so readers must go
  // by `size`. Its alignment leaves the low bit of the address clear, which is what tells a block
  // from an inline key.
  void* block = ::operator new(offsetof(Shared, text) + text.size());
  auto* shared = static_cast<Shared*>(block);
  // The raw memory holds no atomic until one is constructed in it; the initial count of 1 is this
  // key's own reference.
  new (&shared->refs) std::atomic<std::uint64_t>(1);
  shared->size = text.size();
  std::memcpy(shared->text, text.data(), text.size());
  word_ = reinterpret_cast<std::uintptr_t>(shared);
}

void MapKey::release() {
  // Empty and inline keys own no block. The test must come before as_shared(), which would take
  // inline text for an address.
  if (word_ == 0 || (word_ & kInline)) {
    return;
  }
  Shared* shared = as_shared();
  // fetch_sub returns the count before the decrement, so 1 means this was the last owner. The
  // acquire-release order makes other threads' use of the block happen before it is freed.
  if (shared->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Undoes the constructor's two steps by hand: the atomic was built with placement new and the
    // memory came from ::operator new, so a plain `delete` would not match.
    shared->refs.~atomic();
    ::operator delete(shared);
  }
  word_ = 0;
}

// ---------------------------------------------------------------------------------------------
// Maps
// ---------------------------------------------------------------------------------------------

namespace {

// Finds the first entry whose key is not less than `key`: the match if there is one, else the
// place where inserting keeps the order. It relies on the entries being sorted.
template <typename Entries>  // const or not
auto entry_position(Entries& entries, std::string_view key) {
  return std::lower_bound(
      entries.begin(), entries.end(), key,
      [](const MapEntry& entry, std::string_view k) { return entry.key.view() < k; });
}

}  // namespace

const Value* Value::Map::find(std::string_view key) const {
  // A record's few fields are found faster by a scan comparing lengths first than by a
  // binary search comparing bytes.
  constexpr std::size_t kScanAtMost = 16;
  if (entries.size() <= kScanAtMost) {
    for (const MapEntry& entry : entries) {
      if (entry.key.view() == key) {
        return &entry.value;
      }
    }
    return nullptr;
  }
  auto it = entry_position(entries, key);
  // lower_bound lands on the next larger key when `key` is absent, so the equality test is needed
  // as well as the end test.
  return it != entries.end() && it->key == key ? &it->value : nullptr;
}

Value* Value::Map::find(std::string_view key) {
  // as_const picks the const overload; without it this would call itself forever. Casting the
  // const away is valid because this map is not const.
  return const_cast<Value*>(std::as_const(*this).find(key));
}

// Replacing a value leaves the other entries where they are, but inserting shifts the later ones
// and may reallocate, so pointers obtained from find must not be kept across a call.
void Value::Map::set(std::string key, Value value) {
  auto it = entry_position(entries, key);
  if (it != entries.end() && it->key == key) {
    it->value = std::move(value);
    return;
  }
  entries.insert(it, MapEntry{std::move(key), std::move(value)});
}

// Sorts by key, then compacts in place. For example b:1, a:2, b:3 sorts to a:2, b:1, b:3, and
// dropping all but the last of each run leaves a:2, b:3.
Value::Map Value::Map::from_entries(std::vector<MapEntry> entries) {
  // A stable sort keeps equal keys in their given order, so the last of each run is the one
  // written last. Records are mostly small: those sort in place, without a merge buffer.
  auto before = [](const MapEntry& a, const MapEntry& b) { return a.key.view() < b.key.view(); };
  constexpr std::size_t kInsertionSortAtMost = 32;
  if (entries.size() <= kInsertionSortAtMost) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
      // An entry not less than its predecessor is already in place, so sorted input costs one
      // comparison per entry and no moves.
      if (!before(entries[i], entries[i - 1])) {
        continue;
      }
      MapEntry moving = std::move(entries[i]);
      std::size_t j = i;
      // The comparison is strict, so the moving entry stops behind an equal key; that keeps this
      // branch as stable as the stable_sort one, which "last one wins" depends on.
      for (; j > 0 && before(moving, entries[j - 1]); --j) {
        entries[j] = std::move(entries[j - 1]);
      }
      entries[j] = std::move(moving);
    }
  } else {
    std::stable_sort(entries.begin(), entries.end(), before);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Skips an entry while the next one has the same key, so the last of the run survives.
    if (i + 1 < entries.size() && entries[i + 1].key == entries[i].key) {
      continue;
    }
    // Until a duplicate has been dropped, `kept` equals `i`, and moving an entry onto itself could
    // lose its contents.
    if (kept != i) {
      entries[kept] = std::move(entries[i]);
    }
    ++kept;
  }
  entries.resize(kept);
  return Map{std::move(entries)};
}

// ---------------------------------------------------------------------------------------------
// Equality, ordering, truthiness
// ---------------------------------------------------------------------------------------------

namespace {

bool errors_equal(const ErrorValue& a, const ErrorValue& b) {
  if (a.kind != b.kind || a.status != b.status || a.message != b.message) {
    return false;
  }
  // Past this check both payloads are present or both absent, so testing `a.payload` below is
  // enough to dereference both.
  if (a.payload.has_value() != b.payload.has_value()) {
    return false;
  }
  return !a.payload || values_equal(*a.payload, *b.payload);
}

// The value of a number as a double: Int, Float, and a Duration's milliseconds.
std::optional<double> numeric_value(const Value& value) {
  return std::visit(
      Overloaded{
          [](const Value::Int& v) -> std::optional<double> { return static_cast<double>(v.value); },
          [](const Value::Float& v) -> std::optional<double> { return v.value; },
          [](const Value::Duration& v) -> std::optional<double> {
            return static_cast<double>(v.millis);
          },
          [](const auto&) -> std::optional<double> { return std::nullopt; },
      },
      value.node);
}

}  // namespace

bool values_equal(const Value& a, const Value& b) {
  // With equal indexes, each `b.as<...>()` below asks for the alternative `b` really holds and
  // cannot return null.
  if (a.node.index() != b.node.index()) {
    return false;
  }
  return std::visit(
      Overloaded{
          [](const Value::Null&) { return true; },
          [&](const Value::Bool& x) { return x.value == b.as<Value::Bool>()->value; },
          [&](const Value::Int& x) { return x.value == b.as<Value::Int>()->value; },
          [&](const Value::Float& x) { return x.value == b.as<Value::Float>()->value; },
          [&](const Value::String& x) { return x.text == b.as<Value::String>()->text; },
          [&](const Value::Duration& x) { return x.millis == b.as<Value::Duration>()->millis; },
          [&](const Value::List& x) {
            const auto& y = b.as<Value::List>()->items;
            // The four-iterator form of std::equal also compares lengths, so a list never equals
            // its own prefix.
            return std::equal(x.items.begin(), x.items.end(), y.begin(), y.end(), values_equal);
          },
          [&](const Value::Map& x) {
            const auto& y = b.as<Value::Map>()->entries;
            // Keys are sorted and unique, so walking both maps in step suffices, whatever order
            // the entries were added in.
            return std::equal(x.entries.begin(), x.entries.end(), y.begin(), y.end(),
                              [](const MapEntry& p, const MapEntry& q) {
                                return p.key == q.key && values_equal(p.value, q.value);
                              });
          },
          [&](const Value::Ok& x) { return values_equal(*x.value, *b.as<Value::Ok>()->value); },
          [&](const Value::Err& x) { return errors_equal(*x.error, *b.as<Value::Err>()->error); },
      },
      a.node);
}

Ordering compare_values(const Value& a, const Value& b) {
  auto x = numeric_value(a);
  auto y = numeric_value(b);
  // Equal here is weaker than values_equal: Int 1 and Float 1.0 are Equal in this order but not
  // equal values. A Duration counts as its milliseconds, so 1500 ms is Greater than Int 1000.
  if (x && y) {
    if (*x < *y) {
      return Ordering::Less;
    }
    if (*x > *y) {
      return Ordering::Greater;
    }
    return *x == *y ? Ordering::Equal : Ordering::Incomparable;  // NaN compares unequal
  }
  const auto* s = a.as<Value::String>();
  const auto* t = b.as<Value::String>();
  if (s && t) {
    int c = s->text.compare(t->text);  // char_traits<char> compares as unsigned bytes
    return c < 0 ? Ordering::Less : c > 0 ? Ordering::Greater : Ordering::Equal;
  }
  // Reached by a number against a string, and by Null, Bool, lists, maps, Ok and Err, even when
  // both sides are the same.
  return Ordering::Incomparable;
}

bool is_truthy(const Value& value) {
  // An Ok is true whatever it wraps, even Ok(false), and an Err is false. The string "0" is true
  // because it is not empty, and NaN is true because it differs from 0.0.
  return std::visit(Overloaded{
                        [](const Value::Null&) { return false; },
                        [](const Value::Bool& v) { return v.value; },
                        [](const Value::Int& v) { return v.value != 0; },
                        [](const Value::Float& v) { return v.value != 0.0; },
                        [](const Value::String& v) { return !v.text.empty(); },
                        [](const Value::Duration& v) { return v.millis != 0; },
                        [](const Value::List& v) { return !v.items.empty(); },
                        [](const Value::Map& v) { return !v.entries.empty(); },
                        [](const Value::Ok&) { return true; },
                        [](const Value::Err&) { return false; },
                    },
                    value.node);
}

// ---------------------------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------------------------

void append_display(std::string& out, const Value& value) {
  std::visit(Overloaded{
                 [&](const Value::Null&) { out += "null"; },
                 [&](const Value::Bool& v) { out += v.value ? "true" : "false"; },
                 [&](const Value::Int& v) { out += std::to_string(v.value); },
                 [&](const Value::Float& v) { out += positional_number_text(v.value); },
                 [&](const Value::String& v) { append_quoted(out, v.text, kDisplayEscapes); },
                 [&](const Value::Duration& v) {
                   out += std::to_string(v.millis);
                   out += "ms";
                 },
                 [&](const Value::List& v) {
                   out += '[';
                   for (std::size_t i = 0; i < v.items.size(); ++i) {
                     if (i > 0) {
                       out += ',';
                     }
                     // Recursing into the display form, not the plain text, keeps strings inside
                     // containers quoted. All levels append to the one buffer, so no temporary
                     // string is built per element.
                     append_display(out, v.items[i]);
                   }
                   out += ']';
                 },
                 [&](const Value::Map& v) {
                   out += '{';
                   for (std::size_t i = 0; i < v.entries.size(); ++i) {
                     if (i > 0) {
                       out += ',';
                     }
                     append_quoted(out, v.entries[i].key, kDisplayEscapes);
                     out += ':';
                     append_display(out, v.entries[i].value);
                   }
                   out += '}';
                 },
                 [&](const Value::Ok& v) {
                   out += "Ok(";
                   append_display(out, *v.value);
                   out += ')';
                 },
                 [&](const Value::Err& v) {
                   out += "Err(";
                   // Shows the kind alone; status, message and payload do not appear, so different
                   // errors can have the same display text.
                   out += v.error->kind;
                   out += ')';
                 },
             },
             value.node);
}

void append_text(std::string& out, const Value& value) {
  // Just a top-level string loses its quotes; one inside a list or map goes through append_display
  // and keeps them.
  if (const auto* s = value.as<Value::String>()) {
    out += s->text;
  } else {
    append_display(out, value);
  }
}

std::string display_value(const Value& value) {
  std::string out;
  append_display(out, value);
  return out;
}

std::string value_to_text(const Value& value) {
  if (const auto* s = value.as<Value::String>()) {
    return s->text;
  }
  return display_value(value);
}

// ---------------------------------------------------------------------------------------------
// Fields and list views
// ---------------------------------------------------------------------------------------------

Value get_field(const Value& value, std::string_view name) {
  // Maps are handled before the "length" case, so on a map "length" is an ordinary key and gives
  // Null when there is no such entry, not the entry count.
  if (const auto* map = value.as<Value::Map>()) {
    const Value* found = map->find(name);
    return found ? *found : Value();
  }
  if (name != "length") {
    return Value();
  }
  if (const auto* s = value.as<Value::String>()) {
    return Value::Int{static_cast<std::int64_t>(count_utf8_chars(s->text))};
  }
  if (const auto* list = value.as<Value::List>()) {
    return Value::Int{static_cast<std::int64_t>(list->items.size())};
  }
  return Value();
}

std::span<const Value> list_view(const Value& value) {
  if (value.is<Value::Null>()) {
    return {};
  }
  if (const auto* list = value.as<Value::List>()) {
    return list->items;
  }
  // A one-element span over `value` itself, without a copy. A map also lands here, as a single
  // element and not as its entries.
  return {&value, 1};
}

std::vector<Value> as_list(const Value& value) {
  auto view = list_view(value);
  return std::vector<Value>(view.begin(), view.end());
}

std::vector<Value> as_list(Value&& value) {
  if (value.is<Value::Null>()) {
    return {};
  }
  if (auto* list = value.as<Value::List>()) {
    return std::move(list->items);
  }
  std::vector<Value> single;
  // push_back moves the value in; a braced initializer list would copy the whole tree, since its
  // elements are const.
  single.push_back(std::move(value));
  return single;
}

std::size_t value_depth(const Value& value, std::size_t limit) {
  if (limit == 0) {
    // Something lies below the permitted levels, so the total comes out as limit + 1: with limit
    // 2, [[[1]]] gives 1 + 1 + 1 = 3. A caller detects excess depth by a result greater than
    // `limit`.
    return 1;  // already past the limit: stop descending
  }
  auto deepest_of = [&](auto begin, auto end, auto get) {
    std::size_t deepest = 0;
    // A child returns at most `limit`, so once one reaches it the result is settled and its
    // siblings need no visit.
    for (auto it = begin; it != end && deepest < limit; ++it) {
      deepest = std::max(deepest, value_depth(get(*it), limit - 1));
    }
    return 1 + deepest;
  };
  // The explicit reference return type matters: a deduced one would copy each element's whole
  // tree.
  auto self = [](const Value& v) -> const Value& { return v; };
  return std::visit(
      Overloaded{
          [&](const Value::List& v) { return deepest_of(v.items.begin(), v.items.end(), self); },
          [&](const Value::Map& v) {
            return deepest_of(v.entries.begin(), v.entries.end(),
                              [](const MapEntry& e) -> const Value& { return e.value; });
          },
          [&](const Value::Ok& v) { return 1 + value_depth(*v.value, limit - 1); },
          [&](const Value::Err& v) {
            return v.error->payload ? 1 + value_depth(*v.error->payload, limit - 1)
                                    : std::size_t{1};
          },
          [](const auto&) { return std::size_t{1}; },
      },
      value.node);
}

}  // namespace quarn::runtime
