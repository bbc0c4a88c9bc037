// Token kinds' source forms and descriptions.
#include "syntax/token.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace quarn::syntax {
namespace {

// Indexed by TokenKind; must list every kind in enum order.
constexpr std::array<std::string_view, 65> kFixedText = {
    "<value>",  "<value>", "<value>", "<value>",  "<value>", "<value>", "endpoint", "type",
    "contract", "flow",    "fetch",   "parallel", "match",   "mock",    "test",     "using",
    "assert",   "let",     "log",     "return",   "params",  "server",  "route",    "budget",
    "where",    "retry",   "wait",    "then",     "in",      "by",      "asc",      "desc",
    "and",      "or",      "not",     "true",     "false",   "null",    "{",        "}",
    "(",        ")",       "[",       "]",        ",",       ":",       ".",        "..",
    "...",      "->",      "=>",      "|",        "?",       "=",       "==",       "!=",
    "<",        "<=",      ">",       ">=",       "+",       "-",       "*",        "/",
    "<value>",
};
static_assert(kFixedText.size() == static_cast<std::size_t>(TokenKind::Eof) + 1);

// A word of at most eight bytes as one integer, its first byte lowest. Words of one length
// pack alike only when they are equal.
constexpr std::uint64_t pack_word(std::string_view word) {
  std::uint64_t packed = 0;
  for (std::size_t i = 0; i < word.size(); ++i) {
    packed |= std::uint64_t{static_cast<unsigned char>(word[i])} << (8 * i);
  }
  return packed;
}

constexpr std::size_t kLongestKeyword = 8;

// The keywords grouped by their first letter: every identifier the lexer reads is looked up,
// and comparing its packed form against the two or three keywords of its initial beats hashing
// it.
struct KeywordBucket {
  std::array<TokenKind, 6> kinds{};
  std::array<std::uint64_t, 6> packed{};
  std::array<std::uint8_t, 6> sizes{};
  std::size_t count = 0;
};

constexpr std::array<KeywordBucket, 26> kKeywordsByInitial = [] {
  std::array<KeywordBucket, 26> buckets{};
  for (auto k = static_cast<std::size_t>(TokenKind::Endpoint);
       k <= static_cast<std::size_t>(TokenKind::Null); ++k) {
    std::string_view text = kFixedText[k];
    if (text.size() > kLongestKeyword) {
      throw "a keyword longer than kLongestKeyword";  // fails to compile
    }
    KeywordBucket& bucket = buckets[static_cast<std::size_t>(text[0] - 'a')];
    bucket.packed[bucket.count] = pack_word(text);
    bucket.sizes[bucket.count] = static_cast<std::uint8_t>(text.size());
    bucket.kinds[bucket.count++] = static_cast<TokenKind>(k);  // too many fails to compile
  }
  return buckets;
}();

}  // namespace

std::string_view token_kind_text(TokenKind kind) {
  return kFixedText[static_cast<std::size_t>(kind)];
}

TokenKind keyword_kind(std::string_view word) {
  if (word.size() < 2 || word.size() > kLongestKeyword || word[0] < 'a' || word[0] > 'z') {
    return TokenKind::Ident;
  }
  const KeywordBucket& bucket = kKeywordsByInitial[word[0] - 'a'];
  std::uint64_t packed = pack_word(word);
  for (std::size_t i = 0; i < bucket.count; ++i) {
    if (bucket.packed[i] == packed && bucket.sizes[i] == word.size()) {
      return bucket.kinds[i];
    }
  }
  return TokenKind::Ident;
}

std::string describe_kind(TokenKind kind) {
  switch (kind) {
    case TokenKind::Int:
      return "an integer";
    case TokenKind::Float:
      return "a float";
    case TokenKind::Str:
      return "a string";
    case TokenKind::Duration:
      return "a duration";
    case TokenKind::Ident:
      return "an identifier";
    case TokenKind::EnvVar:
      return "an environment variable";
    case TokenKind::Eof:
      return "end of input";
    default:
      return "`" + std::string(token_kind_text(kind)) + "`";
  }
}

std::string Token::describe() const {
  switch (kind) {
    case TokenKind::Ident:
      return "`" + std::string(text) + "`";
    case TokenKind::EnvVar:
      return "`$" + std::string(text) + "`";
    default:
      return describe_kind(kind);
  }
}

}  // namespace quarn::syntax
