// Token kinds' source forms and descriptions.
#include "syntax/token.h"

#include <array>
#include <unordered_map>

namespace quarn::syntax {
namespace {

// Indexed by TokenKind; must list every kind in enum order.
constexpr std::array<std::string_view, 65> kFixedText = {
    "<value>", "<value>", "<value>", "<value>", "<value>", "<value>",
    "endpoint", "type", "contract", "flow", "fetch", "parallel", "match", "mock", "test", "using",
    "assert", "let", "log", "return", "params", "server", "route", "budget", "where", "retry",
    "wait", "then", "in", "by", "asc", "desc", "and", "or", "not", "true", "false", "null",
    "{", "}", "(", ")", "[", "]", ",", ":", ".", "..", "...", "->", "=>", "|", "?", "=", "==",
    "!=", "<", "<=", ">", ">=", "+", "-", "*", "/",
    "<value>",
};
static_assert(kFixedText.size() == static_cast<std::size_t>(TokenKind::Eof) + 1);

}  // namespace

std::string_view token_kind_text(TokenKind kind) {
  return kFixedText[static_cast<std::size_t>(kind)];
}

TokenKind keyword_kind(std::string_view word) {
  static const std::unordered_map<std::string_view, TokenKind> keywords = [] {
    std::unordered_map<std::string_view, TokenKind> table;
    for (int k = static_cast<int>(TokenKind::Endpoint); k <= static_cast<int>(TokenKind::Null);
         ++k) {
      table.emplace(kFixedText[k], static_cast<TokenKind>(k));
    }
    return table;
  }();
  auto found = keywords.find(word);
  return found == keywords.end() ? TokenKind::Ident : found->second;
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
