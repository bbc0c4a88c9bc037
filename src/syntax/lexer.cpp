// The lexer. Works on bytes with at most two bytes of lookahead; every problem becomes a
// diagnostic plus a recovery token (or a skipped byte), so the parser always gets a well-formed
// stream.
#include "syntax/lexer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string>
#include <system_error>

#include "support/utf8.h"

namespace quarn::syntax {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Whether each byte may continue a word: a letter, a digit or `_`. A table, because the lexer
// asks it for every byte of every name.
constexpr std::array<bool, 256> kWordByte = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  return table;
}();

bool is_word(char c) {
  return kWordByte[static_cast<unsigned char>(c)];
}

// Milliseconds per unit of a duration literal, or 0 when `unit` is not a unit.
std::uint64_t unit_factor(std::string_view unit) {
  if (unit == "ms") {
    return 1;
  }
  if (unit == "s" || unit == "sec") {
    return 1000;
  }
  if (unit == "m" || unit == "min") {
    return 60000;
  }
  if (unit == "h" || unit == "hr") {
    return 3600000;
  }
  if (unit == "d") {
    return 86400000;
  }
  return 0;
}

bool all_zero(std::string_view digits) {
  return digits.find_first_not_of('0') == std::string_view::npos;
}

// The digits as an unsigned 64-bit number, or 0 when they exceed that range.
std::uint64_t parse_unsigned(std::string_view digits) {
  std::uint64_t value = 0;
  for (char c : digits) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return 0;
    }
    value = value * 10 + digit;
  }
  return value;
}

// Whether the decimal literal `literal` (digits, an optional fraction and an optional exponent),
// which lies outside the range of a double, is too large rather than too small.
bool overflows(std::string_view literal) {
  std::size_t e = literal.find_first_of("eE");
  std::string_view mantissa = literal.substr(0, e);
  std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  std::string_view whole = mantissa.substr(0, point);
  std::size_t first = whole.find_first_not_of('0');
  // The decimal order of the mantissa: its count of significant whole digits, or minus the
  // zeros that open its fraction.
  long long order = 0;
  if (first != std::string_view::npos) {
    order = static_cast<long long>(whole.size() - first);
  } else if (point < mantissa.size()) {
    std::string_view fraction = mantissa.substr(point + 1);
    order = -static_cast<long long>(std::min(fraction.find_first_not_of('0'), fraction.size()));
  }
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = literal.substr(e + 1);
    bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
      digits.remove_prefix(1);
    }
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
    if (error == std::errc::result_out_of_range) {
      exponent = std::numeric_limits<long long>::max() / 2;  // far beyond either limit
    }
    exponent = negative ? -exponent : exponent;
  }
  return order + exponent > 0;
}

// Bytes that end the literal text of a path segment, besides white space and an arrow `->`.
bool ends_path_text(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '/':
    case '{':
    case '}':
    case '?':
    case '#':
    case '|':
    case ',':
    case '(':
    case ')':
    case '[':
    case ']':
    case '"':
      return true;
    default:
      return false;
  }
}

}  // namespace

void Lexer::next(Token& token) {
  while (pos_ < text_.size()) {
    char b = text_[pos_];
    if (b == ' ' || b == '\t' || b == '\n' || b == '\r') {
      ++pos_;
      continue;
    }
    if (b == '/' && at(pos_ + 1) == '/') {
      std::size_t newline = text_.find('\n', pos_);
      pos_ = newline == std::string_view::npos ? text_.size() : newline;
      continue;
    }
    bool made = false;
    if (b == '"') {
      made = lex_string(token);
    } else if (b == '$') {
      made = lex_env_var(token);
    } else if (is_letter(b) || b == '_') {
      made = lex_word(token);
    } else if (is_digit(b)) {
      made = lex_number(token);
    } else {
      made = lex_punctuation(token);
    }
    if (made) {
      return;
    }
  }
  token = make(TokenKind::Eof, text_.size());
}

Token Lexer::make(TokenKind kind, std::size_t start) const {
  Token token;
  token.kind = kind;
  token.span = span(start, pos_);
  return token;
}

void Lexer::error(std::string message, std::size_t start, std::size_t end) {
  diagnostics_.push_back(Diagnostic::error(std::move(message), span(start, end)));
}

std::size_t Lexer::word_end(std::size_t from) const {
  while (from < text_.size() && is_word(text_[from])) {
    ++from;
  }
  return from;
}

// A backslash makes the next byte ordinary; the payload keeps the raw text.
bool Lexer::lex_string(Token& token) {
  std::size_t start = pos_++;
  while (pos_ < text_.size() && text_[pos_] != '"') {
    pos_ += text_[pos_] == '\\' ? 2 : 1;
  }
  if (pos_ >= text_.size()) {
    pos_ = text_.size();
    error("unterminated string literal", start, pos_);
    token = make(TokenKind::Str, start);
    token.text = text_.substr(start + 1, pos_ - start - 1);
    return true;
  }
  ++pos_;
  token = make(TokenKind::Str, start);
  token.text = text_.substr(start + 1, pos_ - start - 2);
  return true;
}

bool Lexer::lex_env_var(Token& token) {
  std::size_t start = pos_;
  std::size_t end = word_end(pos_ + 1);
  if (end == pos_ + 1) {
    diagnostics_.push_back(
        Diagnostic::error("expected a name after `$`", span(start, start + 1))
            .with_help("environment variables are written `$NAME`, e.g. `$GITHUB_TOKEN`"));
    pos_ = start + 1;
    token = make(TokenKind::EnvVar, start);
    return true;
  }
  pos_ = end;
  token = make(TokenKind::EnvVar, start);
  token.text = text_.substr(start + 1, end - start - 1);
  return true;
}

bool Lexer::lex_word(Token& token) {
  std::size_t start = pos_;
  pos_ = word_end(pos_);
  std::string_view word = text_.substr(start, pos_ - start);
  token = make(keyword_kind(word), start);
  if (token.kind == TokenKind::Ident) {
    token.text = word;
  }
  return true;
}

bool Lexer::lex_number(Token& token) {
  std::size_t start = pos_;
  while (pos_ < text_.size() && is_digit(text_[pos_])) {
    ++pos_;
  }
  std::string_view digits = text_.substr(start, pos_ - start);
  if ((at(pos_) == '.' && is_digit(at(pos_ + 1))) || exponent_end(pos_) != pos_) {
    return lex_float(start, token);
  }
  std::size_t letters_end = pos_;
  while (letters_end < text_.size() && is_letter(text_[letters_end])) {
    ++letters_end;
  }
  std::uint64_t factor = unit_factor(text_.substr(pos_, letters_end - pos_));
  if (factor != 0) {
    pos_ = letters_end;
    std::uint64_t count = parse_unsigned(digits);
    std::uint64_t millis = count > std::numeric_limits<std::uint64_t>::max() / factor
                               ? std::numeric_limits<std::uint64_t>::max()
                               : count * factor;
    token = make(TokenKind::Duration, start);
    token.millis = millis;
    return true;
  }
  std::uint64_t value = parse_unsigned(digits);
  bool too_large =
      value == 0 ? !all_zero(digits)
                 : value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (too_large) {
    error("integer literal is too large", start, pos_);
    value = 0;
  }
  token = make(TokenKind::Int, start);
  token.int_value = static_cast<std::int64_t>(value);
  return true;
}

// The end of an exponent (`e` or `E`, an optional sign, digits) at `from`; `from` when none is
// there, so `2e` stays the integer 2 followed by the name `e`.
std::size_t Lexer::exponent_end(std::size_t from) const {
  if (at(from) != 'e' && at(from) != 'E') {
    return from;
  }
  std::size_t p = from + 1;
  if (at(p) == '+' || at(p) == '-') {
    ++p;
  }
  if (!is_digit(at(p))) {
    return from;
  }
  while (is_digit(at(p))) {
    ++p;
  }
  return p;
}

// Digits, an optional fraction and an optional exponent. The text is read by std::from_chars,
// which ignores the process locale (a host that switched to a decimal comma must not change
// what `1.5` means). A value beyond the double range becomes infinity (or zero when too
// small), the nearest double, as in any decimal reader.
bool Lexer::lex_float(std::size_t start, Token& token) {
  if (at(pos_) == '.') {
    ++pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      ++pos_;
    }
  }
  pos_ = exponent_end(pos_);
  std::string_view literal = text_.substr(start, pos_ - start);
  double value = 0.0;
  auto [end, status] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (status == std::errc::result_out_of_range) {
    value = overflows(literal) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (status != std::errc() || end != literal.data() + literal.size()) {
    error("invalid float literal", start, pos_);
    value = 0.0;
  }
  token = make(TokenKind::Float, start);
  token.float_value = value;
  return true;
}

bool Lexer::lex_punctuation(Token& token) {
  std::size_t start = pos_;
  char b = text_[pos_];
  char b2 = at(pos_ + 1);
  bool has2 = has(pos_ + 1);
  auto single = [&](TokenKind kind) {
    pos_ += 1;
    token = make(kind, start);
    return true;
  };
  auto pair = [&](TokenKind kind) {
    pos_ += 2;
    token = make(kind, start);
    return true;
  };
  switch (b) {
    case '.':
      if (has2 && b2 == '.' && at(pos_ + 2) == '.' && has(pos_ + 2)) {
        pos_ += 3;
        token = make(TokenKind::Ellipsis, start);
        return true;
      }
      return has2 && b2 == '.' ? pair(TokenKind::DotDot) : single(TokenKind::Dot);
    case '-':
      return has2 && b2 == '>' ? pair(TokenKind::Arrow) : single(TokenKind::Minus);
    case '=':
      if (has2 && b2 == '>') {
        return pair(TokenKind::FatArrow);
      }
      if (has2 && b2 == '=') {
        return pair(TokenKind::EqEq);
      }
      return single(TokenKind::Assign);
    case '<':
      return has2 && b2 == '=' ? pair(TokenKind::Le) : single(TokenKind::Lt);
    case '>':
      return has2 && b2 == '=' ? pair(TokenKind::Ge) : single(TokenKind::Gt);
    case '!':
      if (has2 && b2 == '=') {
        return pair(TokenKind::NotEq);
      }
      break;
    case '{':
      return single(TokenKind::LBrace);
    case '}':
      return single(TokenKind::RBrace);
    case '(':
      return single(TokenKind::LParen);
    case ')':
      return single(TokenKind::RParen);
    case '[':
      return single(TokenKind::LBracket);
    case ']':
      return single(TokenKind::RBracket);
    case ',':
      return single(TokenKind::Comma);
    case ':':
      return single(TokenKind::Colon);
    case '|':
      return single(TokenKind::Pipe);
    case '?':
      return single(TokenKind::Question);
    case '+':
      return single(TokenKind::Plus);
    case '*':
      return single(TokenKind::Star);
    case '/':
      return single(TokenKind::Slash);
    default:
      break;
  }
  // The byte is named as the character whose code point equals it.
  std::string shown;
  append_utf8(static_cast<unsigned char>(b), shown);
  error("unexpected character `" + shown + "`", start, start + 1);
  ++pos_;
  return false;
}

void Lexer::rewind(std::size_t offset, std::size_t diagnostic_count) {
  pos_ = offset - base_;
  diagnostics_.resize(diagnostic_count);
}

Span Lexer::skip_byte() {
  std::size_t start = pos_;
  pos_ = std::min(pos_ + 1, text_.size());
  return span(start, pos_);
}

Span Lexer::read_path_text() {
  std::size_t start = pos_;
  while (pos_ < text_.size() && !ends_path_text(text_[pos_]) &&
         !(text_[pos_] == '-' && at(pos_ + 1) == '>')) {
    ++pos_;
  }
  return span(start, pos_);
}

bool Lexer::has_line_break(std::size_t from, std::size_t to) const {
  // Offsets outside this lexer's text (before its first token) count from its start.
  std::size_t begin = std::min(std::max(from, base_) - base_, text_.size());
  std::size_t end = std::min(std::max(to, base_) - base_, text_.size());
  return begin < end && text_.substr(begin, end - begin).find('\n') != std::string_view::npos;
}

LexResult tokenize(std::string_view text, std::size_t base_offset) {
  Lexer lexer(text, base_offset);
  LexResult out;
  // Source text averages roughly one token per five bytes.
  out.tokens.reserve(text.size() / 5 + 1);
  do {
    out.tokens.push_back(lexer.next());
  } while (out.tokens.back().kind != TokenKind::Eof);
  out.diagnostics = lexer.take_diagnostics();
  return out;
}

}  // namespace quarn::syntax

namespace quarn::syntax {

void merge_path_tokens(std::vector<Token>& tokens, const std::vector<Span>& paths) {
  std::vector<Token> merged;
  merged.reserve(tokens.size());
  std::size_t next_path = 0;
  for (std::size_t i = 0; i < tokens.size();) {
    while (next_path < paths.size() && paths[next_path].end <= tokens[i].span.start) {
      ++next_path;
    }
    if (next_path == paths.size() || tokens[i].span.start < paths[next_path].start ||
        tokens[i].kind == TokenKind::Eof) {
      merged.push_back(tokens[i++]);
      continue;
    }
    Token path = tokens[i];
    path.kind = TokenKind::Slash;
    path.span = paths[next_path];
    while (i < tokens.size() && tokens[i].kind != TokenKind::Eof &&
           tokens[i].span.start < path.span.end) {
      path.span.end = std::max(path.span.end, tokens[i].span.end);
      ++i;
    }
    merged.push_back(path);
  }
  tokens = std::move(merged);
}

}  // namespace quarn::syntax
