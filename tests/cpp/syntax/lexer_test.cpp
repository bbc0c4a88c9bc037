// Lexer: token kinds, payloads, spans and lexical diagnostics.
#include "syntax/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::syntax {
namespace {

// A compact dump of the tokens before Eof: "Ident(a) Slash Int(3)".
std::string dump(std::string_view text) {
  // The array is indexed by the numeric value of the token kind, so its order must match the enum
  // from Int to EnvVar. Adding or moving a kind in that range needs the same change here.
  static const char* names[] = {"Int", "Float", "Str", "Duration", "Ident", "EnvVar"};
  LexResult lexed = tokenize(text);
  std::string out;
  for (const Token& token : lexed.tokens) {
    if (token.kind == TokenKind::Eof) {
      break;
    }
    if (!out.empty()) {
      out += ' ';
    }
    // Kinds up to EnvVar carry a payload and print as a name with parentheses; later ones print as
    // their own text. So `a/b` becomes `Ident(a) / Ident(b)`.
    auto kind = static_cast<int>(token.kind);
    if (kind <= static_cast<int>(TokenKind::EnvVar)) {
      out += names[kind];
      out += '(';
      switch (token.kind) {
        case TokenKind::Int:
          out += std::to_string(token.int_value);
          break;
        case TokenKind::Float:
          // std::to_string writes six decimals, hence `1.5` is expected as `Float(1.500000)`.
          out += std::to_string(token.float_value);
          break;
        case TokenKind::Duration:
          out += std::to_string(token.millis);
          break;
        default:
          // For a string this is the raw source between the quotes, with escapes still undecoded;
          // for an environment variable it is the name without `$`.
          out += token.text;
          break;
      }
      out += ')';
    } else {
      out += token_kind_text(token.kind);
    }
  }
  return out;
}

std::vector<std::string> messages(std::string_view text) {
  std::vector<std::string> out;
  // The loop's range refers to a member of the temporary result, which keeps the whole result
  // alive until the loop ends.
  for (const Diagnostic& d : tokenize(text).diagnostics) {
    out.push_back(d.message);
  }
  return out;
}

TEST(Lexer, TokensOfSmallTexts) {
  struct Row {
    const char* text;
    const char* tokens;
  };
  // Near misses matter most here. `5mins` has no known unit and splits into a number and a name,
  // and `1.` is an integer and a dot because no digit follows. A duration whose digits overflow 64
  // bits becomes 0, while one whose digits fit but whose product in milliseconds does not, such as
  // 18446744073709551615d, is clamped to the largest 64-bit value.
  const Row rows[] = {
      {"", ""},
      {"a//b", "Ident(a)"},
      {"a/b", "Ident(a) / Ident(b)"},
      {"\"a\\\"b\"", "Str(a\\\"b)"},
      {"$1 $TOKEN", "EnvVar(1) EnvVar(TOKEN)"},
      {"250ms 2s 1hr 3d 1sec 2min 1m",
       "Duration(250) Duration(2000) Duration(3600000) "
       "Duration(259200000) Duration(1000) Duration(120000) "
       "Duration(60000)"},
      {"5mins 10x", "Int(5) Ident(mins) Int(10) Ident(x)"},
      {"1..5 1. 1.5", "Int(1) .. Int(5) Int(1) . Float(1.500000)"},
      {"9223372036854775807", "Int(9223372036854775807)"},
      {"Type NULL type null", "Ident(Type) Ident(NULL) type null"},
      {"a!=b", "Ident(a) != Ident(b)"},
      {"... .. . -> - => == = <= < >= >", "... .. . -> - => == = <= < >= >"},
      {"{}()[],:|?+*", "{ } ( ) [ ] , : | ? + *"},
      {"99999999999999999999999s", "Duration(0)"},
      {"18446744073709551615d", "Duration(18446744073709551615)"},
      {"=", "="},
  };
  for (const Row& row : rows) {
    // dump drops the diagnostics, so a row pins the tokens alone.
    EXPECT_EQ(dump(row.text), row.tokens) << "text: " << row.text;
  }
}

// Every keyword is recognised by its exact text, and only by it: prefixes, extensions, other
// cases and words that share a keyword's first bytes stay names.
TEST(Lexer, KeywordsAndNearMisses) {
  // The loop relies on the keyword kinds being contiguous in the enum, from Endpoint to Null.
  for (auto k = static_cast<int>(TokenKind::Endpoint); k <= static_cast<int>(TokenKind::Null);
       ++k) {
    auto kind = static_cast<TokenKind>(k);
    std::string text(token_kind_text(kind));
    EXPECT_EQ(keyword_kind(text), kind) << text;
    // For `in` the near misses are `i`, `ins`, `in_`, `In` and `in` followed by a NUL byte, which
    // catches a comparison that stops at a terminator. Subtracting 32 gives the upper case only
    // for an ASCII lower-case first letter. A new keyword that equals another one cut by a letter
    // or extended by `s` would fail here.
    for (const std::string& near :
         {text.substr(0, text.size() - 1), text + "s", text + "_",
          std::string(1, static_cast<char>(text[0] - 32)) + text.substr(1),
          text + std::string(1, '\0')}) {
      EXPECT_EQ(keyword_kind(near), TokenKind::Ident) << near;
    }
  }
  // The same rule seen through the tokenizer, which must take the longest name before it looks for
  // a keyword.
  EXPECT_EQ(dump("endpoints contract_ parallel2 inn i"),
            "Ident(endpoints) Ident(contract_) Ident(parallel2) Ident(inn) Ident(i)");
}

TEST(Lexer, DiagnosticsAndRecovery) {
  EXPECT_EQ(messages("9223372036854775808"),
            std::vector<std::string>{"integer literal is too large"});
  // The value is one above the largest signed 64-bit integer. An Int token still comes out, with
  // value 0, so the token sequence keeps its shape.
  EXPECT_EQ(dump("9223372036854775808"), "Int(0)");
  EXPECT_EQ(messages("a!b"), std::vector<std::string>{"unexpected character `!`"});
  // The two bytes of `é` are reported separately. Each is shown as the code point of the same
  // value, encoded in UTF-8: byte C3 becomes C3 83, and A9 becomes C2 A9.
  EXPECT_EQ(messages("\xC3\xA9"), (std::vector<std::string>{"unexpected character `\xC3\x83`",
                                                            "unexpected character `\xC2\xA9`"}));
  EXPECT_EQ(messages("# ; ' & ~"),
            (std::vector<std::string>{"unexpected character `#`", "unexpected character `;`",
                                      "unexpected character `'`", "unexpected character `&`",
                                      "unexpected character `~`"}));

  LexResult dollar = tokenize("$ x");
  ASSERT_EQ(dollar.diagnostics.size(), 1u);
  EXPECT_EQ(dollar.diagnostics[0].message, "expected a name after `$`");
  EXPECT_EQ(dollar.diagnostics[0].span, (Span{0, 1}));
  EXPECT_EQ(*dollar.diagnostics[0].help,
            "environment variables are written `$NAME`, e.g. `$GITHUB_TOKEN`");
  // The token is produced even without a name, so an empty text marks the failed case.
  EXPECT_EQ(dollar.tokens[0].kind, TokenKind::EnvVar);
  EXPECT_EQ(dollar.tokens[0].text, "");

  LexResult open = tokenize("x \"abc");
  ASSERT_EQ(open.diagnostics.size(), 1u);
  EXPECT_EQ(open.diagnostics[0].message, "unterminated string literal");
  // The quote stands at byte 2 and the text ends at byte 6. The span includes the opening quote,
  // the token's text does not.
  EXPECT_EQ(open.diagnostics[0].span, (Span{2, 6}));
  EXPECT_EQ(open.tokens[1].kind, TokenKind::Str);
  EXPECT_EQ(open.tokens[1].text, "abc");
  EXPECT_EQ(open.tokens[1].span, (Span{2, 6}));

  // A backslash as the last byte of an unterminated string must not run past the text.
  EXPECT_EQ(messages("\"ab\\"), std::vector<std::string>{"unterminated string literal"});
}

TEST(Lexer, SpansAndEof) {
  // The second argument is added to every span: `xs` at bytes 4..6 is reported as 104..106.
  LexResult lexed = tokenize("let xs = 10ms", 100);
  ASSERT_EQ(lexed.tokens.size(), 5u);
  EXPECT_EQ(lexed.tokens[1].span, (Span{104, 106}));
  EXPECT_EQ(lexed.tokens[3].span, (Span{109, 113}));
  EXPECT_EQ(lexed.tokens[4].kind, TokenKind::Eof);
  // Eof has an empty span just past the last byte, which gives end-of-input errors a place to
  // point at.
  EXPECT_EQ(lexed.tokens[4].span, (Span{113, 113}));
  EXPECT_EQ(tokenize("").tokens.size(), 1u);
}

TEST(Lexer, Describe) {
  // Names, keywords and punctuation are described by their text, a variable with its `$`, and
  // literals by category without their value.
  LexResult lexed = tokenize("x $T fetch { 1 1.0 \"s\" 2s");
  std::vector<std::string> described;
  for (const Token& token : lexed.tokens) {
    described.push_back(token.describe());
  }
  EXPECT_EQ(described,
            (std::vector<std::string>{"`x`", "`$T`", "`fetch`", "`{`", "an integer", "a float",
                                      "a string", "a duration", "end of input"}));
}

// The parser pulls tokens one at a time. Pulled tokens equal the collected list, a token's
// diagnostics are out by the time it is returned (the parser judges an interpolation by the
// lexer's diagnostics once it reaches Eof), and Eof repeats without new diagnostics.
TEST(Lexer, StreamsTokensOnDemand) {
  const char* texts[] = {
      "",
      "let xs = 10ms // done",
      "a!b # \"x",
      "$ 9223372036854775808 1.5. ...",
      "fetch api /u/{id} | filter(.a > 1) -> r: T[]?",
      "\xC3\xA9 // c\n x \"ab\\",
  };
  for (const char* text : texts) {
    // A base offset other than zero makes the comparison cover the shifted spans too.
    LexResult whole = tokenize(text, 7);
    Lexer lexer(text, 7);
    std::vector<Token> pulled;
    do {
      pulled.push_back(lexer.next());
      // A diagnostic that starts beyond the token just returned would show that the lexer had read
      // ahead.
      for (const Diagnostic& d : lexer.diagnostics()) {
        EXPECT_LE(d.span.start, pulled.back().span.end) << "text: " << text;
      }
    } while (pulled.back().kind != TokenKind::Eof);
    // This must stop the test on a mismatch, because the loop below indexes both lists with one
    // counter.
    ASSERT_EQ(pulled.size(), whole.tokens.size()) << "text: " << text;
    for (std::size_t i = 0; i < pulled.size(); ++i) {
      EXPECT_EQ(pulled[i].kind, whole.tokens[i].kind) << "text: " << text << " token " << i;
      EXPECT_EQ(pulled[i].span, whole.tokens[i].span) << "text: " << text << " token " << i;
      EXPECT_EQ(pulled[i].text, whole.tokens[i].text) << "text: " << text << " token " << i;
      EXPECT_EQ(pulled[i].int_value, whole.tokens[i].int_value) << "text: " << text;
    }
    std::size_t reported = lexer.diagnostics().size();
    EXPECT_EQ(reported, whole.diagnostics.size()) << "text: " << text;
    for (int again = 0; again < 2; ++again) {
      Token eof = lexer.next();
      EXPECT_EQ(eof.kind, TokenKind::Eof);
      EXPECT_EQ(eof.span, pulled.back().span);
    }
    EXPECT_EQ(lexer.diagnostics().size(), reported) << "text: " << text;
  }
}

}  // namespace
}  // namespace quarn::syntax
