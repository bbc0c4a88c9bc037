// The JSON reader: RapidJSON's SAX reader drives a handler that builds the owned tree
// directly, one frame per open array or object. No RapidJSON type leaves this file.
#include "runtime/json_document.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace quarn::runtime {

JsonValue make_object(std::vector<JsonMember> members) {
  // A stable sort keeps members of one name in text order, so the last of each run wins.
  std::stable_sort(members.begin(), members.end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.name < b.name; });
  std::vector<JsonMember> unique;
  unique.reserve(members.size());
  for (JsonMember& member : members) {
    if (!unique.empty() && unique.back().name == member.name) {
      unique.back().value = std::move(member.value);
    } else {
      unique.push_back(std::move(member));
    }
  }
  return JsonValue{JsonValue::Object{std::move(unique)}};
}

const JsonValue* find_member(const JsonValue::Object& object, std::string_view name) {
  auto it = std::lower_bound(
      object.members.begin(), object.members.end(), name,
      [](const JsonMember& member, std::string_view key) { return member.name < key; });
  if (it == object.members.end() || it->name != name) {
    return nullptr;
  }
  return &it->value;
}

namespace {

// Builds the tree from SAX events. Every handler returns true to go on; StartObject and
// StartArray return false past the nesting limit, which stops the reader.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::size_t max_nesting) : max_nesting_(max_nesting) {}

  bool Null() { return add(JsonValue{JsonValue::Null{}}); }
  bool Bool(bool b) { return add(JsonValue{b}); }
  bool Int(int i) { return add(JsonValue{std::int64_t{i}}); }
  bool Uint(unsigned u) { return add(JsonValue{std::int64_t{u}}); }
  bool Int64(std::int64_t i) { return add(JsonValue{i}); }
  bool Uint64(std::uint64_t u) {
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
      return add(JsonValue{static_cast<std::int64_t>(u)});
    }
    return add(JsonValue{u});
  }
  bool Double(double d) { return add(JsonValue{d}); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }  // not requested
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return add(JsonValue{std::string(text, length)});
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    frames_.back().key.assign(text, length);
    return true;
  }
  bool StartObject() { return open(true); }
  bool StartArray() { return open(false); }
  bool EndObject(rapidjson::SizeType) {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    return add(make_object(std::move(frame.members)));
  }
  bool EndArray(rapidjson::SizeType) {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    return add(JsonValue{JsonValue::Array{std::move(frame.items)}});
  }

  bool too_deep() const { return too_deep_; }
  JsonValue take_root() { return std::move(*root_); }

 private:
  // An array or object being read: its elements, or its members in text order and the name
  // of the member whose value comes next.
  struct Frame {
    bool is_object;
    std::vector<JsonValue> items;
    std::vector<JsonMember> members;
    std::string key;
  };

  bool open(bool is_object) {
    if (frames_.size() >= max_nesting_) {
      too_deep_ = true;
      return false;
    }
    frames_.push_back(Frame{is_object, {}, {}, {}});
    return true;
  }

  bool add(JsonValue value) {
    if (frames_.empty()) {
      root_ = std::move(value);
    } else if (Frame& top = frames_.back(); top.is_object) {
      top.members.push_back(JsonMember{std::move(top.key), std::move(value)});
    } else {
      top.items.push_back(std::move(value));
    }
    return true;
  }

  std::size_t max_nesting_;
  std::vector<Frame> frames_;
  std::optional<JsonValue> root_;
  bool too_deep_ = false;
};

// What went wrong, as a short lower-case phrase; `offending` is the byte at the error offset.
const char* describe(rapidjson::ParseErrorCode code, unsigned char offending) {
  switch (code) {
    case rapidjson::kParseErrorNone: return "no error";
    case rapidjson::kParseErrorDocumentEmpty: return "the document is empty";
    case rapidjson::kParseErrorDocumentRootNotSingular:
      return "unexpected text after the JSON value";
    case rapidjson::kParseErrorValueInvalid: return "expected a value";
    case rapidjson::kParseErrorObjectMissName: return "expected a member name in double quotes";
    case rapidjson::kParseErrorObjectMissColon: return "expected ':' after a member name";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return "expected ',' or '}' after an object member";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return "expected ',' or ']' after an array element";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      return "expected four hexadecimal digits after \\u";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return "invalid UTF-16 surrogate pair in a string";
    case rapidjson::kParseErrorStringEscapeInvalid:
      return offending < 0x20 ? "unescaped control character in a string"
                              : "invalid escape sequence in a string";
    case rapidjson::kParseErrorStringMissQuotationMark: return "unterminated string";
    case rapidjson::kParseErrorStringInvalidEncoding: return "invalid UTF-8 in a string";
    case rapidjson::kParseErrorNumberTooBig: return "number too large";
    case rapidjson::kParseErrorNumberMissFraction: return "expected digits after the decimal point";
    case rapidjson::kParseErrorNumberMissExponent: return "expected digits in the exponent";
    case rapidjson::kParseErrorTermination: return "parsing stopped";
    case rapidjson::kParseErrorUnspecificSyntaxError: return "syntax error";
  }
  return "syntax error";
}

Failure invalid_json(std::string_view text, std::size_t offset, std::string_view what) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = offset - line_start + 1;
  return Failure{"invalid JSON: " + std::string(what) + " at line " + std::to_string(line) +
                 " column " + std::to_string(column)};
}

}  // namespace

Result<JsonValue> parse_json(std::string_view text, std::size_t max_nesting) {
  rapidjson::MemoryStream stream(text.data(), text.size());
  TreeBuilder builder(max_nesting);
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseFullPrecisionFlag |
                              rapidjson::kParseValidateEncodingFlag;
  rapidjson::ParseResult parsed = reader.Parse<kFlags>(stream, builder);
  if (parsed.IsError()) {
    if (builder.too_deep()) {
      // The reader stops just after the bracket that opens one level too many; point at it.
      return invalid_json(text, parsed.Offset() - 1,
                          "nesting deeper than " + std::to_string(max_nesting) + " levels");
    }
    std::size_t offset = parsed.Offset();
    unsigned char offending = offset < text.size() ? static_cast<unsigned char>(text[offset]) : 0;
    return invalid_json(text, offset, describe(parsed.Code(), offending));
  }
  // The reader takes a NUL byte for the end of its input, so text after one is still unread.
  if (stream.Tell() < text.size()) {
    return invalid_json(text, stream.Tell(), "unexpected text after the JSON value");
  }
  return builder.take_root();
}

}  // namespace quarn::runtime
