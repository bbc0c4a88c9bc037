// Runtime values: equality, ordering, truthiness, display and plain text, field reads, list
// views, and the JSON conversions in both directions.
#include "runtime/eval/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "runtime/eval/value_json.h"
#include "support/utf8.h"

namespace quarn::runtime {
namespace {

using namespace std::string_literals;

// Runs the runtime value operations on small hand-built values and on JSON documents. The
// one-letter helpers below build the values, and many results are compared as display text, so a
// change in display_value shows up across many tests. Most cases sit in local tables whose row
// name is printed on failure. The JSON half shares one table, reading_rows, between the ordinary
// reader and the check plus in-place reader, which holds both to the same answers. The tests share
// only constants and helpers, so they can run in any order.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Wraps the number in its own kind, so I(1) and F(1.0) stay different values even where they
// display alike.
Value I(std::int64_t v) {
  return Value::Int{v};
}
Value F(double v) {
  return Value::Float{v};
}
Value S(std::string v) {
  return make_string(std::move(v));
}
// The count is in milliseconds: D(1500) displays as 1500ms.
Value D(std::uint64_t ms) {
  return Value::Duration{ms};
}
Value B(bool v) {
  return Value::Bool{v};
}
Value L(std::vector<Value> items) {
  return make_list(std::move(items));
}
// Goes through from_entries, which sorts the keys and settles duplicates, so rows may list entries
// in any order.
Value M(std::vector<MapEntry> entries) {
  return Value::Map::from_entries(std::move(entries));
}
// The kind fills both the first and the third field of the error, which is why it is copied while
// the payload is moved. A payload left out differs from a payload holding null, and the equality
// rows depend on that.
Value E(std::string kind, std::optional<std::uint16_t> status = std::nullopt,
        std::optional<Value> payload = std::nullopt) {
  return make_err(ErrorValue{kind, status, kind, std::move(payload)});
}

TEST(Value, DisplayAndText) {
  struct Row {
    const char* name;
    Value value;
    const char* display;
  };
  // Floats are displayed without an exponent and without a trailing ".0": 1e21 becomes a 1
  // followed by 21 zeros, and F(1.0) shows as 1. Display text therefore cannot tell an int from an
  // integral float. Only the five listed characters are escaped inside strings, and an Err shows
  // its bare kind, dropping status and payload.
  const Row rows[] = {
      {"null", Value(), "null"},
      {"bool", B(false), "false"},
      {"negative int", I(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"integral float", F(1.0), "1"},
      {"fraction", F(0.1), "0.1"},
      {"large float", F(1e21), "1000000000000000000000"},
      {"small float", F(1e-7), "0.0000001"},
      {"negative zero", F(-0.0), "-0"},
      {"nan", F(kNaN), "NaN"},
      {"infinities", L({F(kInf), F(-kInf)}), "[inf,-inf]"},
      {"duration", D(1500), "1500ms"},
      {"five escapes", S("\t\n\r\"\\"), R"("\t\n\r\"\\")"},
      {"other controls unchanged", S("\f\a\x01é"), "\"\f\a\x01é\""},
      {"map keys sorted", M({{"name", S("a")}, {"id", I(1)}}), R"({"id":1,"name":"a"})"},
      {"escaped key", M({{"a\"b", Value()}}), R"({"a\"b":null})"},
      {"nested", L({L({}), M({}), S("x")}), R"([[],{},"x"])"},
      {"ok of err", make_ok(E("Timeout")), "Ok(Err(Timeout))"},
      {"err shows kind only", E("Not\"Found", 404, I(3)), "Err(Not\"Found)"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(display_value(row.value), row.display) << row.name;
  }
  // As plain text a top-level string loses its quotes and escapes, but a string inside a list
  // keeps them, as the next check shows.
  EXPECT_EQ(value_to_text(S("a\"b")), "a\"b");
  EXPECT_EQ(value_to_text(L({S("a")})), R"(["a"])");
}

TEST(Value, Equality) {
  struct Row {
    const char* name;
    Value a;
    Value b;
    bool equal;
  };
  // Equality does not convert between kinds, so 5 ms is not the int 5. Floats follow IEEE rules:
  // the two zeros are equal, and NaN differs from itself even inside a list. Two errors need the
  // same kind, status and payload, and a null payload does not equal an absent one.
  const Row rows[] = {
      {"int and float", I(1), F(1.0), false},
      {"duration and int", D(5), I(5), false},
      {"zeros", F(0.0), F(-0.0), true},
      {"nan", F(kNaN), F(kNaN), false},
      {"nan inside list", L({F(kNaN)}), L({F(kNaN)}), false},
      {"lists", L({I(1), S("a")}), L({I(1), S("a")}), true},
      {"list prefix", L({I(1)}), L({I(1), I(2)}), false},
      {"maps", M({{"a", I(1)}, {"b", I(2)}}), M({{"b", I(2)}, {"a", I(1)}}), true},
      {"map values", M({{"a", I(1)}}), M({{"a", I(2)}}), false},
      {"map keys", M({{"a", I(1)}}), M({{"b", I(1)}}), false},
      {"oks", make_ok(Value()), make_ok(Value()), true},
      {"errs", E("NotFound", 404), E("NotFound", 404), true},
      {"err status", E("NotFound", 404), E("NotFound"), false},
      {"err payload", E("NotFound", 404, I(1)), E("NotFound", 404, I(2)), false},
      {"err payload absent", E("X", std::nullopt, Value()), E("X"), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(values_equal(row.a, row.b), row.equal) << row.name;
    // The swapped call checks symmetry, which matters for rows such as a list against its own
    // prefix.
    EXPECT_EQ(values_equal(row.b, row.a), row.equal) << row.name;
  }
}

TEST(Value, Ordering) {
  struct Row {
    const char* name;
    Value a;
    Value b;
    Ordering order;
  };
  // Unlike equality, ordering compares ints, floats and durations by number, so I(1) and F(1.0)
  // are Equal here, and a duration counts as its milliseconds. Strings compare as unsigned bytes:
  // 0xC3 is 195 and sorts after 'z' at 122, whereas as a signed char it would be -61 and sort
  // before. Nulls, bools and lists have no order, even against an equal value.
  const Row rows[] = {
      {"int and float", I(1), F(1.0), Ordering::Equal},
      {"duration and int", D(1000), I(999), Ordering::Greater},
      {"float and duration", F(0.5), D(1), Ordering::Less},
      {"nan", F(kNaN), I(1), Ordering::Incomparable},
      {"string and int", S("10"), I(9), Ordering::Incomparable},
      {"strings", S("a"), S("b"), Ordering::Less},
      {"prefix", S("ab"), S("a"), Ordering::Greater},
      {"bytes not signed", S("\xc3\xa9"), S("z"), Ordering::Greater},
      {"nulls", Value(), Value(), Ordering::Incomparable},
      {"bools", B(false), B(true), Ordering::Incomparable},
      {"lists", L({}), L({}), Ordering::Incomparable},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(compare_values(row.a, row.b), row.order) << row.name;
  }
}

TEST(Value, Truthiness) {
  // NaN counts as true although it equals nothing, and an Ok is true whatever it wraps, even
  // false. A container needs only one element, which may itself be null.
  const Value truthy[] = {B(true),
                          I(-1),
                          F(kNaN),
                          D(1),
                          S(" "),
                          L({Value()}),
                          M({{"a", Value()}}),
                          make_ok(Value()),
                          make_ok(B(false))};
  // Zero is false in each numeric kind, negative zero included, and so are empty strings, lists
  // and maps. An Err is false as well, so a truth test tells it from an Ok.
  const Value falsy[] = {Value(), B(false), I(0),  F(0.0), F(-0.0),
                         D(0),    S(""),    L({}), M({}),  E("Error")};
  for (const Value& v : truthy) {
    EXPECT_TRUE(is_truthy(v)) << display_value(v);
  }
  for (const Value& v : falsy) {
    EXPECT_FALSE(is_truthy(v)) << display_value(v);
  }
}

TEST(Value, FieldReads) {
  struct Row {
    const char* name;
    Value value;
    const char* field;
    const char* result;
  };
  // A field that does not exist reads as null instead of failing. String length counts Unicode
  // scalars: the first text takes 10 bytes but holds h, é, l, l, o and one emoji, so 6. On a map,
  // "length" is an ordinary key and not the entry count. Ok and Err do not expose what they hold.
  const Row rows[] = {
      {"string length in scalars", S("h\xc3\xa9llo\xf0\x9f\x98\x80"), "length", "6"},
      {"string other field", S("abc"), "size", "null"},
      {"list length", L({I(1), I(2)}), "length", "2"},
      {"map entry", M({{"a", L({I(1)})}}), "a", "[1]"},
      {"map length key", M({{"length", I(3)}}), "length", "3"},
      {"map without length", M({}), "length", "null"},
      {"err message", E("NotFound", 404), "message", "null"},
      {"ok inner", make_ok(M({{"a", I(1)}})), "a", "null"},
      {"int", I(5), "length", "null"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(display_value(get_field(row.value, row.field)), row.result) << row.name;
  }
}

TEST(Value, ListViews) {
  EXPECT_TRUE(as_list(Value()).empty());
  // A value that is neither null nor a list becomes a list of one, so a map is wrapped whole and
  // not split into its entries.
  EXPECT_EQ(display_value(make_list(as_list(M({{"a", I(1)}})))), R"([{"a":1}])");
  EXPECT_EQ(display_value(make_list(as_list(L({I(1), I(2)})))), "[1,2]");
  Value list = L({S("x"), S("y")});
  // Equal data pointers show that the view copies nothing, so it must not be used after the list
  // is changed, moved or destroyed.
  EXPECT_EQ(list_view(list).data(), list.as<Value::List>()->items.data());  // borrowed
  // This check comes last because it moves the list away.
  EXPECT_EQ(display_value(make_list(as_list(std::move(list)))), R"(["x","y"])");
}

TEST(Value, CopiesAreIndependent) {
  // The value nests a map, an Ok and an Err with a payload, so the edits below reach each kind of
  // holder. A copy that shared any of these would change the original too.
  Value original = L({M({{"a", L({I(1)})}}), make_ok(S("x")), E("K", 1, L({I(2)}))});
  Value copy = original;
  auto& items = copy.as<Value::List>()->items;
  items[0].as<Value::Map>()->set("a", I(9));
  items[0].as<Value::Map>()->set("b", I(8));
  *items[1].as<Value::Ok>()->value = I(7);
  items[2].as<Value::Err>()->error->payload->as<Value::List>()->items.clear();
  EXPECT_EQ(display_value(original), R"([{"a":[1]},Ok("x"),Err(K)])");
  // The payload needs its own check: an Err displays only its kind, so the comparison above would
  // pass even if clearing the copy's payload had emptied this one.
  EXPECT_EQ(
      display_value(original.as<Value::List>()->items[2].as<Value::Err>()->error->payload.value()),
      "[2]");
  EXPECT_EQ(display_value(copy), R"([{"a":9,"b":8},Ok(7),Err(K)])");
}

TEST(Value, MapsKeepOrderAndLastWins) {
  // The last entry for a key wins wherever it stands: b takes 1, 3, then 6, and a takes 2, then 5.
  // The result is sorted by key, giving a, b, c.
  Value::Map map = Value::Map::from_entries(
      {{"b", I(1)}, {"a", I(2)}, {"b", I(3)}, {"c", I(4)}, {"a", I(5)}, {"b", I(6)}});
  EXPECT_EQ(display_value(map), R"({"a":5,"b":6,"c":4})");
  // A new key must land in its sorted place: "ab" goes after its prefix "a" and before "b".
  // Setting "a" next replaces the value without adding an entry.
  map.set("ab", I(7));
  map.set("a", I(8));
  EXPECT_EQ(display_value(map), R"({"a":8,"ab":7,"b":6,"c":4})");
  EXPECT_EQ(map.find("zz"), nullptr);
  ASSERT_NE(map.find("ab"), nullptr);
  EXPECT_EQ(display_value(*map.find("ab")), "7");
}

TEST(Value, MapKeysBehaveAsTheirText) {
  // Inline up to seven bytes, shared beyond: both forms compare, order and copy as text.
  const std::vector<std::string> texts = {"",
                                          "a",
                                          "ab\0c",
                                          "seven77",
                                          "eight888",
                                          "a longer key",
                                          std::string(300, 'k'),
                                          "\xC3\xA9t\xC3\xA9"};
  // Each text is compared with every other, itself included, so pairs of two inline keys, two
  // shared keys and one of each are all covered.
  for (const std::string& a : texts) {
    MapKey key(a);
    MapKey copy = key;
    MapKey moved = std::move(copy);
    EXPECT_EQ(key.view(), a);
    EXPECT_EQ(moved.view(), a);
    for (const std::string& b : texts) {
      EXPECT_EQ(key == MapKey(b), a == b) << a << " / " << b;
      EXPECT_EQ(key < MapKey(b), a < b) << a << " / " << b;
      EXPECT_EQ(key < b, a < b) << a << " / " << b;
    }
    // Assigns to a key that was moved from, then gives the source new text. The copy must keep the
    // old text, so replacing one key may not release or overwrite text another still uses.
    copy = key;
    key = MapKey("other");
    EXPECT_EQ(copy.view(), a);
  }
  // Keys read from one document share their text.
  Value list = value_from_json(R"([{"a longer key":1},{"a longer key":2}])").value();
  const auto& items = list.as<Value::List>()->items;
  // Equal addresses prove the sharing, since equal text alone would not. The key has 12 bytes,
  // past the inline limit of seven; an inline key would hold its bytes itself and have its own
  // address.
  EXPECT_EQ(items[0].as<Value::Map>()->entries[0].key.view().data(),
            items[1].as<Value::Map>()->entries[0].key.view().data());
}

TEST(Value, Depth) {
  EXPECT_EQ(value_depth(I(1)), 1u);
  EXPECT_EQ(value_depth(L({})), 1u);
  // A scalar or an empty list counts as one level. Here the outer list is 1, the list inside it 2
  // and the empty list 3.
  EXPECT_EQ(value_depth(L({I(1), L({L({})})})), 3u);
  // Ok and Err each add a level, and an error's payload is followed: Ok, map, Err, list and int
  // make 5.
  EXPECT_EQ(value_depth(make_ok(M({{"a", E("K", 1, L({I(1)}))}}))), 5u);
  Value deep = I(0);
  for (int i = 0; i < 20; ++i) {
    deep = L({std::move(deep)});
  }
  EXPECT_EQ(value_depth(deep), 21u);
  // With a limit, the walk may stop once it has passed it, so the result says only that the value
  // is deeper than 10, not that it is 21 deep.
  EXPECT_GT(value_depth(deep, 10), 10u);
  EXPECT_LE(value_depth(deep, 10), 11u);
}

// ---------------------------------------------------------------------------------------------
// JSON
// ---------------------------------------------------------------------------------------------

// The display text of the parsed document, or "error: " and the failure.
std::string read(std::string_view text) {
  Result<Value> value = value_from_json(text);
  // Displayed strings keep their quotes, so a document that parses cannot be mistaken for a
  // failure text.
  return value.ok() ? display_value(value.value()) : "error: " + value.failure().message;
}

// The texts are std::string and not C strings because some rows contain NUL bytes, which would cut
// a C string short.
struct ReadingRow {
  const char* name;
  std::string text;
  std::string result;
};

// A result that starts with "error:" also marks its document as one that is_json_document must
// reject, so new rows have to keep that prefix.
std::vector<ReadingRow> reading_rows() {
  // Integers outside int64 become floats, displayed with the shortest digits that identify them:
  // 9223372036854775808 shows as 9223372036854776000. An integer -0 reads as plain 0, while -0.0
  // keeps its sign. 9007199254740993.0 is 2^53 + 1, which a double cannot hold, so it rounds to
  // the even neighbour ending in 2. The record rows mix repeated, reordered, missing and extra
  // names, so names from one object must not leak into the next.
  return {
      {"scalars", R"([null,true,false,"s",0,-0,1.0,-0.0,2.5e3])",
       R"([null,true,false,"s",0,0,1,-0,2500])"},
      {"int64 range", "[9223372036854775807,-9223372036854775808]",
       "[9223372036854775807,-9223372036854775808]"},
      {"beyond int64", "[9223372036854775808,18446744073709551615]",
       "[9223372036854776000,18446744073709552000]"},
      {"beyond uint64", "[18446744073709551616, -9223372036854775809]",
       "[18446744073709552000,-9223372036854776000]"},
      {"full precision", "[0.1, 2.2250738585072014e-308, 9007199254740993.0]",
       "[0.1,0." + std::string(307, '0') + "22250738585072014,9007199254740992]"},
      {"surrounding space", " \t\r\n[1,2] \n", "[1,2]"},
      {"object sorted", R"({"b":1,"a":{"d":[],"c":{}}})", R"({"a":{"c":{},"d":[]},"b":1})"},
      {"duplicate keys last wins", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"siblings keep to themselves",
       R"([{"c":3,"a":1,"b":2},{"d":4},[1,2,3],[],{"e":[5,[6,{}]]},[7],{}])",
       R"([{"a":1,"b":2,"c":3},{"d":4},[1,2,3],[],{"e":[5,[6,{}]]},[7],{}])"},
      {"records repeating names",
       R"([{"b":1,"a":2},{"b":3,"a":4},{"a":5,"b":6},{"a":7,"b":8},{"a":9,"b":0,"c":1},)"
       R"({"a":2},{"b":3,"b":4},{"b":5,"a":6},{"b":7,"a":8,"b":9}])",
       R"([{"a":2,"b":1},{"a":4,"b":3},{"a":5,"b":6},{"a":7,"b":8},{"a":9,"b":0,"c":1},)"
       R"({"a":2},{"b":4},{"a":6,"b":5},{"a":8,"b":9}])"},
      {"escapes", R"(["\u00e9\ud83d\ude00\n\u0000"])", "[\"é😀\\n\0\"]"s},
      {"empty", "", "error: the document is empty at line 1, column 1"},
      {"trailing", "[1] x",
       "error: the document root must not be followed by other values at "
       "line 1, column 5"},
      {"second line", "[1,\n  ?]", "error: invalid value at line 2, column 3"},
      {"embedded nul", std::string("1\0 2", 4),
       "error: unexpected character after the document at line 1, column 2"},
      {"invalid utf-8", "\"\xff\"", "error: invalid encoding in string at line 1, column 2"},
      {"lone low surrogate", R"(["\udc00"])",
       "error: lone surrogate in string at line 1, column 10"},
      {"lone high surrogate", R"(["\ud800x"])",
       "error: the surrogate pair in string is invalid at line 1, column 3"},
      {"too big", "1e400", "error: number too big to be stored in double at line 1, column 1"},
  };
}

TEST(ValueJson, Reading) {
  for (const ReadingRow& row : reading_rows()) {
    EXPECT_EQ(read(row.text), row.result) << row.name;
  }
}

// A large body is first checked (with its UTF-8 already known valid), then read in place while
// its text is given back: both must agree with the ordinary reader on every document.
TEST(ValueJson, CheckThenReadInPlaceAgrees) {
  std::vector<ReadingRow> rows = reading_rows();
  rows.push_back({"escapes in records",
                  R"([{"k\u00e9y":"a\"b\\c\/\t"},{"k\u00e9y":"\ud83d\ude00x"}])",
                  R"([{"kéy":"a\"b\\c/\t"},{"kéy":"😀x"}])"});
  rows.push_back({"not an array", R"({"a":[1,"\u0041"]})", R"({"a":[1,"A"]})"});
  // For rejected rows only the "error:" prefix is used, so the words after it need not match a
  // real message. 129 brackets are one past the nesting limit.
  rows.push_back({"too deep", std::string(129, '[') + std::string(129, ']'), "error: deep"});
  rows.push_back({"unterminated", R"(["abc)", "error: unterminated"});
  // The explicit length of 7 keeps the bytes after the NUL.
  rows.push_back({"nul inside", std::string("[\"a\0b\"]", 7), "error: nul"});
  for (const ReadingRow& row : rows) {
    const bool accepted = row.result.rfind("error:", 0) != 0;
    EXPECT_EQ(is_json_document(row.text), accepted) << row.name;
    // The flag is a promise by the caller, so it is passed only for text that really is valid
    // UTF-8; the row with a lone 0xFF byte skips this call.
    if (is_valid_utf8(row.text)) {
      EXPECT_EQ(is_json_document(row.text, /*valid_utf8=*/true), accepted) << row.name;
    }
    if (!accepted) {
      continue;
    }
    // The reader gives its text back as it goes, so it gets a copy to consume.
    std::string text = row.text;
    std::vector<Value> elements;
    // Elements of a root array arrive one by one through the callback. Any other root comes back
    // as the return value, and then the collected elements play no part in the comparison.
    std::optional<Value> not_array =
        read_json_elements_releasing(text, [&](Value element) { elements.push_back(element); });
    EXPECT_EQ(display_value(not_array ? *not_array : make_list(std::move(elements))), row.result)
        << row.name;
  }
}

TEST(ValueJson, NestingLimit) {
  std::string ok = std::string(128, '[') + std::string(128, ']');
  // Display text starting with brackets rules out a failure, which would start with "err".
  EXPECT_EQ(read(ok).substr(0, 3), "[[[");
  std::string deep_objects;
  for (int i = 0; i < 128; ++i) {
    deep_objects += "{\"a\":";
  }
  deep_objects += "1" + std::string(128, '}');
  EXPECT_NE(read(deep_objects).substr(0, 6), "error:");
  // The column is that of the first bracket too many, the 129th, and not the end of the text.
  EXPECT_EQ(read(std::string(129, '[') + std::string(129, ']')),
            "error: nesting deeper than 128 levels at line 1, column 129");
  // Far past the limit the reader stops at the limit instead of descending.
  EXPECT_EQ(read(std::string(1000000, '[')),
            "error: nesting deeper than 128 levels at line 1, column 129");
}

TEST(ValueJson, LargeObjectBuildsQuickly) {
  // Members in descending order, each key twice: sorting once keeps this n log n.
  std::string text = "{";
  const int n = 100000;
  for (int i = n; i > 0; --i) {
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(-i) + ",";
  }
  // Overwrites the comma left by the last member with the closing brace.
  text.back() = '}';
  Result<Value> value = value_from_json(text);
  ASSERT_TRUE(value.ok());
  const auto& map = *value.value().as<Value::Map>();
  // Half of the 2n members remain, one for each key.
  ASSERT_EQ(map.entries.size(), static_cast<std::size_t>(n));
  // Keys sort as bytes and not by number: "k1" is a prefix of "k10" and comes before it, and
  // "k100000" comes before "k2".
  EXPECT_EQ(map.entries.front().key, "k1");
  // The negative number was written second for each key, so it is the one kept.
  EXPECT_EQ(display_value(*map.find("k77")), "-77");
}

TEST(ValueJson, Writing) {
  struct Row {
    const char* name;
    Value value;
    const char* json;
  };
  const Row rows[] = {
      {"scalars", L({Value(), B(true), I(-3), F(1.5), F(2.0), D(250)}),
       "[null,true,-3,1.5,2.0,250]"},
      {"non-finite floats", M({{"n", F(kNaN)}, {"i", F(-kInf)}}), R"({"i":null,"n":null})"},
      {"exponent forms", L({F(1e21), F(1e-7), F(-1.5e-8)}), "[1e21,0.0000001,-1.5e-8]"},
      {"string escapes", S("\"\\\b\f\n\r\t\x01\x1f\x7fé"),
       R"("\"\\\b\f\n\r\t\u0001\u001f)"
       "\x7f"
       R"(é")"},
      {"ok", make_ok(L({I(1)})), R"({"$ok":[1]})"},
      {"err", E("Not\"Found", 404, I(1)), R"({"$err":"Not\"Found"})"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(value_to_json(row.value), row.json) << row.name;
  }
}

TEST(ValueJson, RoundTrip) {
  const char* texts[] = {
      R"({"a":[1,-2,0.1,1e-7,123456789.125],"b":{"":"x\u0001\n"},"c":[true,false,null]})",
      R"([5e-324,1.7976931348623157e308,-9223372036854775808])",
  };
  for (const char* text : texts) {
    Result<Value> first = value_from_json(text);
    ASSERT_TRUE(first.ok()) << text;
    Result<Value> second = value_from_json(value_to_json(first.value()));
    ASSERT_TRUE(second.ok()) << text;
    // Compares values and not text, since the spelling may change: 1e-7 is written as 0.0000001.
    // Because values_equal separates ints from floats, a float written like an int would fail
    // here.
    EXPECT_TRUE(values_equal(first.value(), second.value())) << value_to_json(first.value());
  }
}

}  // namespace
}  // namespace quarn::runtime
