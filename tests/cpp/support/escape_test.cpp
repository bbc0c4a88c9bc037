// The string escaper under each of its rule sets, on strings that tell the rule sets apart.
#include "support/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn {
namespace {

std::string quoted(std::string_view text, EscapeRules rules) {
  std::string out;
  append_quoted(out, text, rules);
  return out;
}

TEST(Escape, EachRuleSetOnTrickyStrings) {
  struct Row {
    std::string text;
    std::string display;  // kDisplayEscapes
    std::string source;   // kSourceLiteralEscapes
    std::string visible;  // kVisibleEscapes
    std::string json;     // kJsonEscapes
  };
  using namespace std::string_literals;
  const Row rows[] = {
      {"a\0b"s, "\"a\0b\""s, "\"a\0b\""s, R"("a\0b")", R"("a\u0000b")"},
      {"tab\there\nnew\rret", R"("tab\there\nnew\rret")", R"("tab\there\nnew\rret")",
       R"("tab\there\nnew\rret")", R"("tab\there\nnew\rret")"},
      {R"(say "hi" \ back)", R"("say \"hi\" \\ back")", R"("say \"hi\" \\ back")",
       R"("say \"hi\" \\ back")", R"("say \"hi\" \\ back")"},
      {"{x} }{", R"("{x} }{")", R"("{{x}} }}{{")", R"("{x} }{")", R"("{x} }{")"},
      {"\x01\x08\x0C\x1F\x7F", "\"\x01\x08\x0C\x1F\x7F\"", "\"\x01\x08\x0C\x1F\x7F\"",
       R"("\u{1}\u{8}\u{c}\u{1f}\u{7f}")", "\"\\u0001\\b\\f\\u001f\x7F\""},
      {"café € 😀", "\"café € 😀\"", "\"café € 😀\"", "\"café € 😀\"", "\"café € 😀\""},
      // C1 controls (U+0085, U+009F) against the first character past them (U+00A0).
      {"\u0085 \u009F \u00A0", "\"\u0085 \u009F \u00A0\"", "\"\u0085 \u009F \u00A0\"",
       R"("\u{85} \u{9f} )"
       "\u00A0\"",
       "\"\u0085 \u009F \u00A0\""},
      // Lone bytes, a cut-off sequence, an overlong form, a surrogate, a value past U+10FFFF:
      // copied as they are, except where every malformed byte is made visible.
      {"lone \xFF \x80 \xC3", "\"lone \xFF \x80 \xC3\"", "\"lone \xFF \x80 \xC3\"",
       R"("lone \u{fffd} \u{fffd} \u{fffd}")", "\"lone \xFF \x80 \xC3\""},
      {"\xE2\x82x \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80",
       "\"\xE2\x82x \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80\"",
       "\"\xE2\x82x \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80\"",
       R"("\u{fffd}\u{fffd}x \u{fffd}\u{fffd} \u{fffd}\u{fffd}\u{fffd} )"
       R"(\u{fffd}\u{fffd}\u{fffd}\u{fffd}")",
       "\"\xE2\x82x \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80\""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(quoted(row.text, kDisplayEscapes), row.display) << row.display;
    EXPECT_EQ(quoted(row.text, kSourceLiteralEscapes), row.source) << row.display;
    EXPECT_EQ(quoted(row.text, kVisibleEscapes), row.visible) << row.display;
    EXPECT_EQ(quoted(row.text, kJsonEscapes), row.json) << row.display;
  }
}

TEST(Escape, AppendsWithoutQuotes) {
  std::string out = "x";
  append_escaped(out, "{\"}", kSourceLiteralEscapes);
  EXPECT_EQ(out, R"(x{{\"}})");
}

}  // namespace
}  // namespace quarn
