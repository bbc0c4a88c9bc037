// UTF-8 text: validation, decoding one character at a time, encoding, and the repair of bytes
// from outside. Every place that looks inside a string's bytes goes through here, so that all of
// them agree on what well-formed means: no overlong forms, no surrogates, nothing past U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Whether `byte` continues a sequence (10xxxxxx) rather than starting one.
inline bool is_utf8_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// The length of the sequence that `lead` starts, judged by the lead byte alone: 1 for ASCII and
// for a stray continuation byte. Meant for text already known to be well-formed.
inline std::size_t utf8_sequence_length(unsigned char lead) {
  return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// One character read from UTF-8 text.
struct Utf8Char {
  char32_t value = 0;      // the scalar value; U+FFFD when `valid` is false
  std::size_t length = 1;  // bytes consumed: the whole sequence, or 1 when it is malformed
  bool valid = true;       // false when the bytes at that offset start no well-formed sequence
};

// The character at byte `at` of `text` (`at` < size). A malformed or cut-off sequence consumes
// only its first byte, so decoding resumes at the next one.
Utf8Char decode_utf8(std::string_view text, std::size_t at);

// Appends the UTF-8 encoding of the scalar value `c` to `out`.
void append_utf8(char32_t c, std::string& out);

// Whether `bytes` are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` as well-formed UTF-8: each maximal ill-formed subpart (the longest prefix of a
// sequence that could still have been completed, or one byte) is replaced by U+FFFD.
std::string to_valid_utf8(std::string bytes);

// The number of characters in the well-formed `text`: the bytes that start a sequence.
std::size_t count_utf8_chars(std::string_view text);

}  // namespace quarn
