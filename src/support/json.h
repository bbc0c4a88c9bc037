// The system's one JSON stack: a reader that turns text into events, an owned tree built from
// those events (for the side tools and recordings), an indented writer of that tree, and the
// string escaping every writer uses. Runtime values read the same events straight into
// Values (runtime/eval/value_json), so every reader shares one grammar, one set of limits and one
// fault position. The JSON library stays inside json.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/line_table.h"
#include "support/result.h"

namespace quarn {

// How deeply arrays and objects may nest in a JSON document the system reads. Deeper documents
// are refused, so recursive walks over what was read cannot exhaust the native stack.
inline constexpr std::size_t kMaxJsonNesting = 128;

// The nesting the builders of values make room for at once: reading a document no deeper (few
// are) never grows their list of open arrays and objects.
inline constexpr std::size_t kUsualJsonNesting = 8;

// ---------------------------------------------------------------------------------------------
// Reading events
// ---------------------------------------------------------------------------------------------

// Receives a document's parts in text order. A handler returning false stops the reading,
// which then fails with JsonError::Stopped.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual bool null() = 0;
  virtual bool boolean(bool value) = 0;
  // An integer written without fraction or exponent that fits 64 signed bits.
  virtual bool integer(std::int64_t value) = 0;
  // Such an integer past the signed range that still fits 64 unsigned bits.
  virtual bool large_integer(std::uint64_t value) = 0;
  // Every other number, rounded correctly to the nearest double.
  virtual bool number(double value) = 0;
  // A string or a member name, unescaped; valid UTF-8 except that a lone low surrogate
  // escape (\udc00) comes through as its three-byte form.
  virtual bool string(std::string_view text) = 0;
  virtual bool key(std::string_view text) = 0;
  virtual bool start_object() = 0;
  virtual bool end_object() = 0;
  virtual bool start_array() = 0;
  virtual bool end_array() = 0;
};

// Why a reading failed.
enum class JsonError {
  Empty,         // no value at all
  TrailingText,  // text after the document
  NulByte,       // a NUL byte after the document, which the reader takes for the end
  ValueInvalid,  // something that starts no value
  MissingName,   // an object member without a quoted name
  MissingColon,
  MissingCommaOrBrace,
  MissingCommaOrBracket,
  BadHexEscape,  // \u not followed by four hexadecimal digits
  BadSurrogate,  // a high surrogate escape without its low half
  BadEscape,     // an unknown escape, or an unescaped control character
  UnterminatedString,
  BadUtf8,
  NumberTooBig,
  MissingFraction,
  MissingExponent,
  TooDeep,  // nesting past kMaxJsonNesting
  Stopped,  // a handler returned false
  Syntax,   // anything else
};

struct JsonFault {
  JsonError error;
  std::size_t offset;  // of the byte the fault was found at (0-based); for TooDeep and
                       // Stopped just past the bracket or token that was refused
};

// Reads `text` (one JSON document, which space, tab, line feed and carriage return may
// surround) into `events`. Stack use does not grow with nesting.
std::optional<JsonFault> read_json(std::string_view text, JsonEvents& events,
                                   std::size_t max_nesting = kMaxJsonNesting);

// Reads `text` as read_json does, and gives the memory of the text behind the reader back to
// the system as it goes (whole pages, after each element of a top-level array), so a large
// document and what is built from it are not held in full at once. The reader also unescapes
// strings in place, so afterwards `text` holds zeros and fragments: its buffer must be the
// caller's own, never read again, and the text known to be a valid document (is_json_document
// has accepted it: UTF-8 is not checked again, and a fault's position could not be described).
std::optional<JsonFault> read_json_releasing(std::string& text, JsonEvents& events);

// Whether read_json would read `text` in full (nested at most kMaxJsonNesting deep) into a
// handler that accepts every event except a string or member name holding a lone low surrogate
// escape, which readers of Unicode scalar values refuse. Builds nothing. `valid_utf8`: the
// caller has checked already that `text` is valid UTF-8, so the reader does not again.
bool is_json_document(const std::string& text, bool valid_utf8);

// Whether `text`, a string or member name the reader passed on, holds a lone low surrogate
// escape: the reader writes one as the bytes ED B0 80, and ED followed by A0 or more never
// occurs in valid UTF-8.
bool has_lone_surrogate(std::string_view text);

// The reader library's own wording of `error`, e.g. "Invalid value.".
const char* json_error_wording(JsonError error);

// The 1-based line and byte column of byte `offset` of `text`.
using TextPosition = LineCol;
inline TextPosition text_position(std::string_view text, std::size_t offset) {
  return line_col_at(text, offset);
}

// ---------------------------------------------------------------------------------------------
// The owned tree
// ---------------------------------------------------------------------------------------------

struct JsonMember;

struct JsonValue {
  struct Null {};
  struct Array {
    std::vector<JsonValue> items;
  };
  // Members sorted by name in ascending byte order, each name once; build with make_object.
  struct Object {
    std::vector<JsonMember> members;
  };
  // Integers written without fraction or exponent are std::int64_t, or std::uint64_t when
  // they only fit unsigned; every other number is a double.
  using Node =
      std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object>;
  Node node;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// An object holding `members` in ascending byte order of their names; of several members
// with one name the last in `members` is kept. O(n log n).
JsonValue make_object(std::vector<JsonMember> members);

// The member of `object` named `name`, or nullptr.
const JsonValue* find_member(const JsonValue::Object& object, std::string_view name);

// Reads `text` as one JSON document, which whitespace may follow. A fault is a Failure
// "invalid JSON: {what} at line {l} column {c}" (1-based, columns in bytes). Nesting deeper
// than `max_nesting` is a fault, so recursive walks over the result are safe.
Result<JsonValue> parse_json(std::string_view text, std::size_t max_nesting = kMaxJsonNesting);

// ---------------------------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------------------------

// Appends `text` to `out` as a JSON string: quotes, backslashes and control characters
// escaped, everything else unchanged.
void append_json_string(std::string& out, std::string_view text);

// `value` as indented JSON: every member or element on its own line, indented by two spaces
// per level, "key": value with ": " between, "{}" and "[]" for empty containers, members in
// the tree's order, no line feed at the end. A non-finite double is written null.
std::string write_indented_json(const JsonValue& value);

}  // namespace quarn
