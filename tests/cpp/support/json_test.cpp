// JSON reader and indented writer: values, member order, numbers, error positions, limits.
#include "support/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "support/overloaded.h"

namespace quarn {
namespace {

// A one-line dump that shows each number's representation: 5 (int64), 5u (uint64), 5d (double).
std::string dump(const JsonValue& value) {
  // std::visit needs one result type from every alternative, so the two lambdas that return
  // literals declare std::string; left to deduction, they would return const char* and the call
  // would not compile.
  return std::visit(Overloaded{
                        [](const JsonValue::Null&) -> std::string { return "null"; },
                        [](bool b) -> std::string { return b ? "true" : "false"; },
                        [](std::int64_t i) { return std::to_string(i); },
                        [](std::uint64_t u) { return std::to_string(u) + "u"; },
                        [](double d) {
                          // std::to_string gives a double exactly six decimals, so 1e2 starts as
                          // "100.000000". Differences beyond the sixth decimal do not show in a
                          // dump.
                          std::string text = std::to_string(d);
                          // The decimal point stops the trim, so "100.000000" becomes "100." and
                          // keeps its integer zeros, and "-0.250000" becomes "-0.25".
                          text.erase(text.find_last_not_of('0') + 1);
                          return text + "d";
                        },
                        [](const std::string& s) { return "'" + s + "'"; },
                        [](const JsonValue::Array& array) {
                          std::string out = "[";
                          for (const JsonValue& item : array.items) {
                            // Every item dumps to at least one character, even an empty string,
                            // which gives two quotes. A size above 1 therefore means an earlier
                            // item is present and a comma is due.
                            out += (out.size() > 1 ? "," : "") + dump(item);
                          }
                          return out + "]";
                        },
                        [](const JsonValue::Object& object) {
                          std::string out = "{";
                          for (const JsonMember& member : object.members) {
                            // Members appear in stored order with bare names. The dump does no
                            // sorting of its own, so the order a row expects is the order the
                            // reader produced.
                            out += (out.size() > 1 ? "," : "") + member.name + ":" +
                                   dump(member.value);
                          }
                          return out + "}";
                        },
                    },
                    value.node);
}

// Success and failure both come back as text, so one string comparison covers either outcome and a
// mismatch prints what the parser really returned.
std::string parse_dump(std::string_view text) {
  Result<JsonValue> parsed = parse_json(text);
  return parsed.ok() ? dump(parsed.value()) : parsed.failure().message;
}

TEST(JsonReader, Values) {
  struct Row {
    std::string_view text;
    const char* dump;
  };
  const Row rows[] = {
      {" \t\r\n null \n\t\r ", "null"},
      {"[true,false,\"x\",[],{}]", "[true,false,'x',[],{}]"},
      // Members sorted by bytes, whatever the text order; of repeated names the last wins.
      {R"({"b":1,"a":{"z":[1],"B":2},"\u00e9":3,"Z":4})", "{Z:4,a:{B:2,z:[1]},b:1,\xC3\xA9:3}"},
      {R"({"a":1,"b":2,"a":3})", "{a:3,b:2}"},
      {R"("\"\\\/\n\u0041\ud83d\ude00")", "'\"\\/\nA\xF0\x9F\x98\x80'"},
      // Integers without fraction or exponent stay integers; everything else is a double.
      {"[0,-0,-9223372036854775808,9223372036854775807]",
       "[0,0,-9223372036854775808,9223372036854775807]"},
      {"[9223372036854775808,18446744073709551615]",
       "[9223372036854775808u,18446744073709551615u]"},
      {"[18446744073709551616,1.0,1e2,-2.5E-1]", "[18446744073709551616.d,1.d,100.d,-0.25d]"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parse_dump(row.text), row.dump) << "text: " << row.text;
  }
}

TEST(JsonReader, ErrorsNameLineAndColumn) {
  struct Row {
    std::string_view text;
    const char* message;
  };
  using namespace std::string_view_literals;
  // Lines and columns count from 1, and an error at the end of the text points one past the last
  // byte: "tru" gives column 4. A bad escape is reported at its backslash and an oversized number
  // at its first digit, while a missing digit is reported where it should have stood. The sv
  // suffix keeps the zero byte in its row; a plain literal converted to string_view would end
  // before it.
  const Row rows[] = {
      {"", "the document is empty at line 1 column 1"},
      {"  \n ", "the document is empty at line 2 column 2"},
      {"[1, ]", "expected a value at line 1 column 5"},
      {"tru", "expected a value at line 1 column 4"},
      {"1 2", "unexpected text after the JSON value at line 1 column 3"},
      {"{}\n\n  x", "unexpected text after the JSON value at line 3 column 3"},
      {"1\0"sv, "unexpected text after the JSON value at line 1 column 2"},
      {"{\n  \"a\" 1}", "expected ':' after a member name at line 2 column 7"},
      {"{\"a\":1 \"b\":2}", "expected ',' or '}' after an object member at line 1 column 8"},
      {"{1:2}", "expected a member name in double quotes at line 1 column 2"},
      {"[1 2]", "expected ',' or ']' after an array element at line 1 column 4"},
      {"\"abc", "unterminated string at line 1 column 5"},
      {"\"a\tb\"", "unescaped control character in a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape sequence in a string at line 1 column 2"},
      {"\"\\u12g4\"", "expected four hexadecimal digits after \\u at line 1 column 2"},
      {"\"\\ud800\"", "invalid UTF-16 surrogate pair in a string at line 1 column 2"},
      {"\"\xC3\x28\"", "invalid UTF-8 in a string at line 1 column 2"},
      {"1e400", "number too large at line 1 column 1"},
      {"1.", "expected digits after the decimal point at line 1 column 3"},
      {"1e+", "expected digits in the exponent at line 1 column 4"},
      {"NaN", "expected a value at line 1 column 1"},
  };
  for (const Row& row : rows) {
    // The reader puts the same prefix before every message, so the rows leave it out. If a text
    // were accepted by mistake, its dump would stand here instead and fail the row.
    EXPECT_EQ(parse_dump(row.text), "invalid JSON: " + std::string(row.message))
        << "text: " << row.text;
  }
}

TEST(JsonReader, NestingLimit) {
  // Puts all openers before all closers with nothing between them. That is complete JSON for
  // brackets, but for objects the innermost member still lacks a value.
  auto nested = [](std::size_t depth, const char* open, const char* close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
      text += open;
    }
    for (std::size_t i = 0; i < depth; ++i) {
      text += close;
    }
    return text;
  };
  EXPECT_TRUE(parse_json(nested(128, "[", "]")).ok());
  // Each opener is 5 bytes, so offset 128 * 5 = 640 is just after the last colon. Replacing zero
  // characters there inserts the missing value 1.
  EXPECT_TRUE(parse_json(nested(128, "{\"a\":", "}").replace(128 * 5, 0, "1")).ok());
  EXPECT_EQ(parse_dump(nested(129, "[", "]")),
            "invalid JSON: nesting deeper than 128 levels at line 1 column 129");
  // The 128 permitted openers fill columns 1 to 640, so the brace at column 641 is the first one
  // too deep. The error must come from there, before the missing innermost value or the remaining
  // levels are reached.
  EXPECT_EQ(parse_dump(nested(100000, "{\"a\":", "}")),
            "invalid JSON: nesting deeper than 128 levels at line 1 column 641");
}

TEST(JsonReader, LargeObjectInReverseOrder) {
  constexpr int kMembers = 100000;
  std::string text = "{";
  // Counting down makes each new name sort before all the earlier ones, the worst case for keeping
  // members sorted while reading.
  for (int i = kMembers - 1; i >= 0; --i) {
    char key[16];
    // Zero padding makes byte order agree with numeric order: k000009 sorts before k000010,
    // whereas k9 would sort after k10.
    std::snprintf(key, sizeof key, "k%06d", i);
    text += std::string("\"") + key + "\":" + std::to_string(i) + (i > 0 ? "," : "}");
  }
  // Building the text stays outside the measured time; only the parse counts.
  auto start = std::chrono::steady_clock::now();
  Result<JsonValue> parsed = parse_json(text);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(parsed.ok());
  // This reference points into parsed, which has to stay alive and unmoved for the rest of the
  // test.
  const auto& object = std::get<JsonValue::Object>(parsed.value().node);
  ASSERT_EQ(object.members.size(), static_cast<std::size_t>(kMembers));
  EXPECT_EQ(object.members.front().name, "k000000");
  EXPECT_EQ(object.members.back().name, "k099999");
  const JsonValue* found = find_member(object, "k054321");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::get<std::int64_t>(found->node), 54321);
  // "k1" sorts after "k099999", so this looks up a name beyond the last member; an absent name
  // gives a null pointer.
  EXPECT_EQ(find_member(object, "k1"), nullptr);
  // Placing each member by a sorted insert would move billions of bytes and take minutes; the
  // bound leaves room for sanitizers on a busy machine.
  EXPECT_LT(elapsed, std::chrono::seconds(20));
}

// Readers are kept per thread, with a fresh one for large text and for a read inside another:
// reads of every size, failed ones among them, one after another and one inside another, each
// see their own text.
TEST(JsonReader, ReadsOfEverySizeInTurnAndNested) {
  const std::string long_text(1000, 'x');    // unescaped on the reader's stack, which grows
  const std::string large_text(70000, 'z');  // large enough for a fresh reader
  // 120 levels stay under the limit of 128. Without strings or numbers inside, the dump equals the
  // text, so deep also serves as its own expected value.
  const std::string deep = std::string(120, '[') + std::string(120, ']');
  const std::string rows[] = {"[1]",   "\"" + long_text + "\"",  "{\"a\":2}", deep,
                              "[1, ]", "\"" + large_text + "\"", "\"y\""};
  const std::string expected[] = {"[1]",
                                  "'" + long_text + "'",
                                  "{a:2}",
                                  deep,
                                  "invalid JSON: expected a value at line 1 column 5",
                                  "'" + large_text + "'",
                                  "'y'"};
  // The second round starts again with the smallest text right after the large one and the failed
  // one, so leftovers from any earlier read would show.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      EXPECT_EQ(parse_dump(rows[i]), expected[i]) << i;
    }
  }

  // A read started from inside another read's event, while the outer read holds the kept reader.
  struct Nesting : JsonEvents {
    std::string inner;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool integer(std::int64_t) override { return true; }
    bool large_integer(std::uint64_t) override { return true; }
    bool number(double) override { return true; }
    bool string(std::string_view text) override {
      // Only the finished dump is kept. The view belongs to the outer read and is not stored past
      // this call.
      inner = parse_dump(text);
      return true;
    }
    bool key(std::string_view) override { return true; }
    bool start_object() override { return true; }
    bool end_object() override { return true; }
    bool start_array() override { return true; }
    bool end_array() override { return true; }
  } nesting;
  // The outer document is an array with one string, whose unescaped content {"b":["z"]} is itself
  // JSON. string() parses that content before the outer read has reached its closing bracket.
  EXPECT_FALSE(read_json(R"(["{\"b\":[\"z\"]}"])", nesting));
  EXPECT_EQ(nesting.inner, "{b:['z']}");
  // A plain read afterwards shows that the nested one left the thread's reader usable.
  EXPECT_EQ(parse_dump("[\"after\"]"), "['after']");
}

TEST(JsonWriter, IndentedLayout) {
  // The members are listed out of name order on purpose: the expected text begins with a and b, so
  // make_object has to sort them.
  JsonValue value = make_object({
      {"list",
       JsonValue{JsonValue::Array{{JsonValue{std::int64_t{-5}}, JsonValue{JsonValue::Array{}},
                                   JsonValue{JsonValue::Object{}}}}}},
      {"numbers", JsonValue{JsonValue::Array{{
                      JsonValue{std::numeric_limits<std::uint64_t>::max()},
                      JsonValue{1.5},
                      JsonValue{2.0},
                      JsonValue{1e21},
                      JsonValue{std::numeric_limits<double>::infinity()},
                      JsonValue{std::nan("")},
                  }}}},
      {"text", JsonValue{std::string("q\"b\\s/n\n\t\x01\x7f\xC3\xA9")}},
      {"a", JsonValue{JsonValue::Null{}}},
      {"b", JsonValue{false}},
  });
  // Empty containers stay on one line, and no line feed follows the last brace. 2.0 keeps its
  // fraction, so it reads back as a double. Infinity and NaN have no JSON spelling and become
  // null. In strings, 0x01 is escaped, while the slash, 0x7F and the bytes of é pass through
  // unchanged.
  EXPECT_EQ(write_indented_json(value),
            "{\n"
            "  \"a\": null,\n"
            "  \"b\": false,\n"
            "  \"list\": [\n"
            "    -5,\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"numbers\": [\n"
            "    18446744073709551615,\n"
            "    1.5,\n"
            "    2.0,\n"
            "    1e21,\n"
            "    null,\n"
            "    null\n"
            "  ],\n"
            "  \"text\": \"q\\\"b\\\\s/n\\n\\t\\u0001\x7f\xC3\xA9\"\n"
            "}");
}

}  // namespace
}  // namespace quarn
