// UTF-8 decoding, checking, encoding and repair.
#include "support/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn {
namespace {

TEST(Utf8, DecodesWellFormedAndStepsOverMalformedBytes) {
  struct Row {
    std::string text;
    std::vector<char32_t> values;  // one per step; U+FFFD for a malformed byte
    bool valid;
  };
  const Row rows[] = {
      {"a\x7F", {U'a', 0x7F}, true},
      {"é€😀", {0xE9, 0x20AC, 0x1F600}, true},
      {"\xF4\x8F\xBF\xBF", {0x10FFFF}, true},                         // the last scalar value
      {"\xEF\xBF\xBD", {kReplacementCharacter}, true},                // U+FFFD written out is valid
      {"\xC0\xAF", {0xFFFD, 0xFFFD}, false},                          // overlong two-byte form
      {"\xE0\x80\xAF", {0xFFFD, 0xFFFD, 0xFFFD}, false},              // overlong three-byte form
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}, false},              // a surrogate
      {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}, false},  // past U+10FFFF
      {"\xF5\x80", {0xFFFD, 0xFFFD}, false},
      {"\xE2\x82", {0xFFFD, 0xFFFD}, false},  // cut off at the end
      {"\xE2x", {0xFFFD, U'x'}, false},
  };
  for (const Row& row : rows) {
    std::vector<char32_t> values;
    for (std::size_t at = 0; at < row.text.size();) {
      Utf8Char c = decode_utf8(row.text, at);
      EXPECT_EQ(c.valid, c.length > 1 || c.value < 0x80);  // malformed: one byte, U+FFFD
      values.push_back(c.value);
      at += c.length;
    }
    EXPECT_EQ(values, row.values) << row.text;
    EXPECT_EQ(is_valid_utf8(row.text), row.valid) << row.text;
  }
}

TEST(Utf8, EncodingRoundTripsAtEveryLengthBoundary) {
  for (char32_t c :
       {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string text;
    append_utf8(c, text);
    Utf8Char back = decode_utf8(text, 0);
    EXPECT_TRUE(back.valid) << static_cast<unsigned>(c);
    EXPECT_EQ(back.value, c);
    EXPECT_EQ(back.length, text.size());
    EXPECT_EQ(count_utf8_chars(text + "x" + text), 3u);
  }
}

TEST(Utf8, ValidityAcrossTheAsciiFastPath) {
  std::string long_ascii(40, 'a');
  EXPECT_TRUE(is_valid_utf8(long_ascii));
  EXPECT_TRUE(is_valid_utf8(long_ascii + "é" + long_ascii));
  EXPECT_FALSE(is_valid_utf8(long_ascii + "\xFF" + long_ascii));
  EXPECT_FALSE(is_valid_utf8(std::string(15, 'a') + "\xC3"));
  EXPECT_TRUE(is_valid_utf8(""));
  // A byte of each kind at every offset of the wide and narrow steps and the tail.
  for (std::size_t at = 0; at <= 70; ++at) {
    const std::string before(at, 'a');
    const std::string after(70 - at, 'b');
    EXPECT_TRUE(is_valid_utf8(before + "\xC3\xA9" + after)) << at;
    EXPECT_FALSE(is_valid_utf8(before + "\x80" + after)) << at;
    EXPECT_EQ(to_valid_utf8(before + "\xFF" + after), before + "\xEF\xBF\xBD" + after) << at;
  }
}

TEST(Utf8, ReplacesEachMaximalIllFormedSubpart) {
  struct Row {
    std::string input;
    std::string expected;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Row rows[] = {
      {"plain é 😀", "plain é 😀"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},  // truncated at the end
      {"\xE2\x82"
       "x",
       r + "x"},                            // one replacement per maximal subpart
      {"\xC0\xAF", r + r},                  // overlong lead
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xF0\x9F\x98"
       "\xF0\x9F\x98\x80",
       r + "😀"},
      {std::string(20, 'a') + "\xFF" + std::string(20, 'b'),
       std::string(20, 'a') + r + std::string(20, 'b')},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(to_valid_utf8(row.input), row.expected);
  }
}

}  // namespace
}  // namespace quarn
