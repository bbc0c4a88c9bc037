// UTF-8 decoding and checking. The well-formed sequences are those of the Unicode standard's
// table of byte ranges: the lead byte fixes the length and the range the first continuation
// byte must fall in (which rules out overlong forms, surrogates and values past U+10FFFF);
// every later continuation byte lies in 80..BF.
#include "support/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quarn {
namespace {

// What a lead byte announces: the sequence's length in bytes (0 for a byte that starts none)
// and the range of the byte after it.
struct LeadRule {
  std::size_t length;
  unsigned char low;
  unsigned char high;
};

LeadRule lead_rule(unsigned char lead) {
  if (lead < 0x80) {
    return {1, 0, 0};
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    return {2, 0x80, 0xBF};
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    return {3, static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF)};
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    return {4, static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF)};
  }
  return {0, 0, 0};
}

// How many bytes from the lead byte at `at` fit `rule`: its length when the sequence is whole,
// otherwise the longest prefix that could still have been completed (at least 1).
std::size_t fitting_bytes(std::string_view text, std::size_t at, const LeadRule& rule) {
  std::size_t end = at + 1;
  for (std::size_t k = 1; k < rule.length && end < text.size(); ++k, ++end) {
    auto byte = static_cast<unsigned char>(text[end]);
    if (byte < (k == 1 ? rule.low : 0x80) || byte > (k == 1 ? rule.high : 0xBF)) {
      break;
    }
  }
  return end - at;
}

// The offset of the first byte at or after `at` that is not ASCII, or the size.
std::size_t skip_ascii(std::string_view text, std::size_t at) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  // Long runs of ASCII (most response bodies are nothing else) go 32 bytes at a time.
  while (at + 32 <= text.size()) {
    std::uint64_t words[4];
    std::memcpy(words, text.data() + at, sizeof words);
    if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) != 0) {
      break;
    }
    at += 32;
  }
  while (at + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    if ((word & kHighBits) != 0) {
      break;
    }
    at += 8;
  }
  while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80) {
    ++at;
  }
  return at;
}

}  // namespace

Utf8Char decode_utf8(std::string_view text, std::size_t at) {
  auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    return Utf8Char{lead, 1, true};
  }
  LeadRule rule = lead_rule(lead);
  if (rule.length == 0 || fitting_bytes(text, at, rule) != rule.length) {
    return Utf8Char{kReplacementCharacter, 1, false};
  }
  char32_t value = lead & (0x7F >> rule.length);
  for (std::size_t k = 1; k < rule.length; ++k) {
    value = (value << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  }
  return Utf8Char{value, rule.length, true};
}

void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = skip_ascii(bytes, 0);
  while (i < bytes.size()) {
    LeadRule rule = lead_rule(static_cast<unsigned char>(bytes[i]));
    if (rule.length == 0 || fitting_bytes(bytes, i, rule) != rule.length) {
      return false;
    }
    i = skip_ascii(bytes, i + rule.length);
  }
  return true;
}

std::string to_valid_utf8(std::string bytes) {
  if (is_valid_utf8(bytes)) {
    return bytes;
  }
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t plain = skip_ascii(bytes, i);
    out.append(bytes, i, plain - i);
    i = plain;
    if (i == bytes.size()) {
      break;
    }
    LeadRule rule = lead_rule(static_cast<unsigned char>(bytes[i]));
    std::size_t fitting = fitting_bytes(bytes, i, rule);
    if (rule.length != 0 && fitting == rule.length) {
      out.append(bytes, i, fitting);
    } else {
      out += kReplacement;
    }
    i += fitting;
  }
  return out;
}

std::size_t count_utf8_chars(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return !is_utf8_continuation(static_cast<unsigned char>(c));
  }));
}

}  // namespace quarn
