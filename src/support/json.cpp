// The JSON stack. RapidJSON's event reader does the reading (iteratively, with full-precision
// numbers and UTF-8 validation); an adapter passes its events on and enforces the nesting
// limit. No RapidJSON type leaves this file.
#include "support/json.h"

// Text that ends in a NUL byte (a std::string's) is scanned sixteen bytes at a time. The wide
// loads are aligned, so they never cross into another page, but they do read the bytes after
// the terminator in its last block, which the address sanitizer would report.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARN_ADDRESS_SANITIZER
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUARN_ADDRESS_SANITIZER
#endif
#if defined(__SSE2__) && !defined(QUARN_ADDRESS_SANITIZER)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>

#include "support/escape.h"
#include "support/number_text.h"
#include "support/overloaded.h"

namespace quarn {

// ---------------------------------------------------------------------------------------------
// Reading events
// ---------------------------------------------------------------------------------------------

namespace {

// Gives the pages of a text buffer back to the system up to a read position.
class PageReleaser {
 public:
  explicit PageReleaser(std::string& text)
      : base_(reinterpret_cast<std::uintptr_t>(text.data())),
        page_(static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE))),
        released_(base_) {}

  // Releases the whole pages before byte `offset`, in steps of at least kStep bytes so that
  // the system calls stay few.
  void advance(std::size_t offset) {
    constexpr std::uintptr_t kStep = std::uintptr_t{1} << 20;
    std::uintptr_t start = (released_ + page_ - 1) & ~(page_ - 1);
    std::uintptr_t end = (base_ + offset) & ~(page_ - 1);
    if (end > start && end - start >= kStep) {
      madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
      released_ = end;
    }
  }

 private:
  std::uintptr_t base_;
  std::uintptr_t page_;
  std::uintptr_t released_;  // everything from the first whole page up to here is released
};

// Passes the library's events to a JsonEvents and counts the nesting depth. With a releaser,
// the text behind the reader (read through `Stream`) is released after each element of a
// top-level array.
template <typename Stream>
class EventAdapter {
 public:
  explicit EventAdapter(JsonEvents& events, std::size_t max_nesting,
                        PageReleaser* releaser = nullptr, Stream* stream = nullptr)
      : events_(events), max_nesting_(max_nesting), releaser_(releaser), stream_(stream) {}

  bool Null() { return events_.null(); }
  bool Bool(bool b) { return events_.boolean(b); }
  bool Int(int i) { return events_.integer(i); }
  bool Uint(unsigned u) { return events_.integer(u); }
  bool Int64(std::int64_t i) { return events_.integer(i); }
  bool Uint64(std::uint64_t u) {
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return events_.large_integer(u);
    }
    return events_.integer(static_cast<std::int64_t>(u));
  }
  bool Double(double d) { return events_.number(d); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }  // not requested
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return events_.string(std::string_view(text, length));
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    return events_.key(std::string_view(text, length));
  }
  bool StartObject() { return open() && events_.start_object(); }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    release();
    return events_.end_object();
  }
  bool StartArray() { return open() && events_.start_array(); }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    release();
    return events_.end_array();
  }

  bool too_deep() const { return too_deep_; }

 private:
  bool open() {
    if (depth_ >= max_nesting_) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }

  void release() {
    if (releaser_ && depth_ == 1) {
      releaser_->advance(stream_->Tell());
    }
  }

  JsonEvents& events_;
  std::size_t max_nesting_;
  PageReleaser* releaser_;
  Stream* stream_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

// The library's error codes in the order of JsonError, for its wording.
rapidjson::ParseErrorCode library_code(JsonError error) {
  switch (error) {
    case JsonError::Empty:
      return rapidjson::kParseErrorDocumentEmpty;
    case JsonError::TrailingText:
      return rapidjson::kParseErrorDocumentRootNotSingular;
    case JsonError::ValueInvalid:
      return rapidjson::kParseErrorValueInvalid;
    case JsonError::MissingName:
      return rapidjson::kParseErrorObjectMissName;
    case JsonError::MissingColon:
      return rapidjson::kParseErrorObjectMissColon;
    case JsonError::MissingCommaOrBrace:
      return rapidjson::kParseErrorObjectMissCommaOrCurlyBracket;
    case JsonError::MissingCommaOrBracket:
      return rapidjson::kParseErrorArrayMissCommaOrSquareBracket;
    case JsonError::BadHexEscape:
      return rapidjson::kParseErrorStringUnicodeEscapeInvalidHex;
    case JsonError::BadSurrogate:
      return rapidjson::kParseErrorStringUnicodeSurrogateInvalid;
    case JsonError::BadEscape:
      return rapidjson::kParseErrorStringEscapeInvalid;
    case JsonError::UnterminatedString:
      return rapidjson::kParseErrorStringMissQuotationMark;
    case JsonError::BadUtf8:
      return rapidjson::kParseErrorStringInvalidEncoding;
    case JsonError::NumberTooBig:
      return rapidjson::kParseErrorNumberTooBig;
    case JsonError::MissingFraction:
      return rapidjson::kParseErrorNumberMissFraction;
    case JsonError::MissingExponent:
      return rapidjson::kParseErrorNumberMissExponent;
    case JsonError::TooDeep:
    case JsonError::Stopped:
      return rapidjson::kParseErrorTermination;
    case JsonError::NulByte:
    case JsonError::Syntax:
      return rapidjson::kParseErrorUnspecificSyntaxError;
  }
  return rapidjson::kParseErrorUnspecificSyntaxError;
}

JsonError error_of(rapidjson::ParseErrorCode code) {
  for (JsonError error :
       {JsonError::Empty, JsonError::TrailingText, JsonError::ValueInvalid, JsonError::MissingName,
        JsonError::MissingColon, JsonError::MissingCommaOrBrace, JsonError::MissingCommaOrBracket,
        JsonError::BadHexEscape, JsonError::BadSurrogate, JsonError::BadEscape,
        JsonError::UnterminatedString, JsonError::BadUtf8, JsonError::NumberTooBig,
        JsonError::MissingFraction, JsonError::MissingExponent, JsonError::Stopped}) {
    if (library_code(error) == code) {
      return error;
    }
  }
  return JsonError::Syntax;
}

}  // namespace

namespace {

// Runs `parse` with a reader for `size` bytes of text: the one kept per thread, whose stack stays
// allocated from one document to the next, or a fresh one for a read started while the kept one
// is busy (from inside another read's event) and for large text, whose long strings would leave
// the kept stack large.
template <typename Parse>
auto with_reader(std::size_t size, Parse parse) {
  constexpr std::size_t kKeptAtMost = 64 * 1024;
  thread_local rapidjson::Reader kept;
  thread_local bool busy = false;
  if (busy || size > kKeptAtMost) {
    rapidjson::Reader fresh;
    return parse(fresh);
  }
  struct Hold {
    Hold() { busy = true; }
    ~Hold() { busy = false; }
  } hold;
  return parse(kept);
}

// The iterative reader keeps its own stack, so deep input cannot exhaust ours.
constexpr unsigned kCheckedFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;
constexpr unsigned kFlags = kCheckedFlags | rapidjson::kParseValidateEncodingFlag;

// Reads the `size` bytes of text behind `stream` with `flags` into `events`.
template <unsigned flags, typename Stream>
std::optional<JsonFault> read_stream(Stream& stream, std::size_t size, JsonEvents& events,
                                     std::size_t max_nesting, PageReleaser* releaser) {
  EventAdapter<Stream> adapter(events, max_nesting, releaser, &stream);
  rapidjson::ParseResult parsed = with_reader(size, [&](rapidjson::Reader& reader) {
    return reader.template Parse<flags>(stream, adapter);
  });
  if (parsed.IsError()) {
    JsonError error = adapter.too_deep() ? JsonError::TooDeep : error_of(parsed.Code());
    return JsonFault{error, parsed.Offset()};
  }
  // The stream reports a NUL byte as its end; text after one is not part of the document.
  if (stream.Tell() < size) {
    return JsonFault{JsonError::NulByte, stream.Tell()};
  }
  return std::nullopt;
}

}  // namespace

std::optional<JsonFault> read_json(std::string_view text, JsonEvents& events,
                                   std::size_t max_nesting) {
  // Strings are unescaped into the reader's own buffer, never referred to in the text.
  rapidjson::MemoryStream stream(text.data(), text.size());
  return read_stream<kFlags>(stream, text.size(), events, max_nesting, nullptr);
}

std::optional<JsonFault> read_json_releasing(std::string& text, JsonEvents& events) {
  // The text is valid and about to be discarded, so the reader works in place: strings are
  // unescaped where they stand and handed over from there, never copied into a buffer first,
  // and UTF-8 is not checked again. The text ends in the string's NUL byte.
  PageReleaser releaser(text);
  rapidjson::InsituStringStream stream(text.data());
  return read_stream<kCheckedFlags | rapidjson::kParseInsituFlag>(stream, text.size(), events,
                                                                  kMaxJsonNesting, &releaser);
}

namespace {

// Accepts every event, refusing strings that hold a lone low surrogate (see is_json_document),
// and counts the nesting depth. No virtual calls: this runs over every byte of a large body.
// `surrogates`: whether strings can hold a lone surrogate at all (see is_json_document).
template <bool surrogates>
class DocumentCheck {
 public:
  bool Null() { return true; }
  bool Bool(bool) { return true; }
  bool Int(int) { return true; }
  bool Uint(unsigned) { return true; }
  bool Int64(std::int64_t) { return true; }
  bool Uint64(std::uint64_t) { return true; }
  bool Double(double) { return true; }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return true; }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return !surrogates || !has_lone_surrogate(std::string_view(text, length));
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    return !surrogates || !has_lone_surrogate(std::string_view(text, length));
  }
  bool StartObject() { return open(); }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    return true;
  }
  bool StartArray() { return open(); }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    return true;
  }

 private:
  bool open() { return depth_++ < kMaxJsonNesting; }

  std::size_t depth_ = 0;
};

template <unsigned flags, bool surrogates = true>
bool check_document(const std::string& text) {
  rapidjson::StringStream stream(text.c_str());
  DocumentCheck<surrogates> check;
  rapidjson::ParseResult parsed = with_reader(
      text.size(), [&](rapidjson::Reader& reader) { return reader.Parse<flags>(stream, check); });
  return !parsed.IsError() && stream.Tell() == text.size();
}

}  // namespace

bool is_json_document(const std::string& text, bool valid_utf8) {
  // Numbers are only scanned: every fault of a number is found before its value is computed,
  // so the faster, less precise conversion accepts exactly the same documents.
  constexpr unsigned kScanFlags = rapidjson::kParseIterativeFlag;
  if (!valid_utf8) {
    return check_document<kScanFlags | rapidjson::kParseValidateEncodingFlag>(text);
  }
  // In valid UTF-8 the bytes of a surrogate occur only where a \u escape wrote them, so text
  // without a single backslash needs no look at its strings.
  if (std::memchr(text.data(), '\\', text.size()) == nullptr) {
    return check_document<kScanFlags, false>(text);
  }
  return check_document<kScanFlags>(text);
}

bool has_lone_surrogate(std::string_view text) {
  const char* end = text.data() + text.size();
  for (const char* p = text.data(); (p = static_cast<const char*>(std::memchr(p, '\xED', end - p)));
       ++p) {
    if (p + 1 < end && static_cast<unsigned char>(p[1]) >= 0xA0) {
      return true;
    }
  }
  return false;
}

const char* json_error_wording(JsonError error) {
  return rapidjson::GetParseError_En(library_code(error));
}

// ---------------------------------------------------------------------------------------------
// The owned tree
// ---------------------------------------------------------------------------------------------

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

// Builds the tree from the events, one frame per open array or object.
class TreeBuilder final : public JsonEvents {
 public:
  TreeBuilder() { frames_.reserve(kUsualJsonNesting); }

  bool null() override { return add(JsonValue{JsonValue::Null{}}); }
  bool boolean(bool b) override { return add(JsonValue{b}); }
  bool integer(std::int64_t i) override { return add(JsonValue{i}); }
  bool large_integer(std::uint64_t u) override { return add(JsonValue{u}); }
  bool number(double d) override { return add(JsonValue{d}); }
  bool string(std::string_view text) override { return add(JsonValue{std::string(text)}); }
  bool key(std::string_view text) override {
    frames_.back().key.assign(text);
    return true;
  }
  bool start_object() override { return open(true); }
  bool start_array() override { return open(false); }
  bool end_object() override {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    return add(make_object(std::move(frame.members)));
  }
  bool end_array() override {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    return add(JsonValue{JsonValue::Array{std::move(frame.items)}});
  }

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

  std::vector<Frame> frames_;
  std::optional<JsonValue> root_;
};

// What went wrong, as a short lower-case phrase; `offending` is the byte at the fault.
std::string describe(JsonError error, unsigned char offending, std::size_t max_nesting) {
  switch (error) {
    case JsonError::Empty:
      return "the document is empty";
    case JsonError::TrailingText:
    case JsonError::NulByte:
      return "unexpected text after the JSON value";
    case JsonError::ValueInvalid:
      return "expected a value";
    case JsonError::MissingName:
      return "expected a member name in double quotes";
    case JsonError::MissingColon:
      return "expected ':' after a member name";
    case JsonError::MissingCommaOrBrace:
      return "expected ',' or '}' after an object member";
    case JsonError::MissingCommaOrBracket:
      return "expected ',' or ']' after an array element";
    case JsonError::BadHexEscape:
      return "expected four hexadecimal digits after \\u";
    case JsonError::BadSurrogate:
      return "invalid UTF-16 surrogate pair in a string";
    case JsonError::BadEscape:
      return offending < 0x20 ? "unescaped control character in a string"
                              : "invalid escape sequence in a string";
    case JsonError::UnterminatedString:
      return "unterminated string";
    case JsonError::BadUtf8:
      return "invalid UTF-8 in a string";
    case JsonError::NumberTooBig:
      return "number too large";
    case JsonError::MissingFraction:
      return "expected digits after the decimal point";
    case JsonError::MissingExponent:
      return "expected digits in the exponent";
    case JsonError::TooDeep:
      return "nesting deeper than " + std::to_string(max_nesting) + " levels";
    case JsonError::Stopped:
      return "parsing stopped";
    case JsonError::Syntax:
      return "syntax error";
  }
  return "syntax error";
}

}  // namespace

Result<JsonValue> parse_json(std::string_view text, std::size_t max_nesting) {
  TreeBuilder builder;
  if (std::optional<JsonFault> fault = read_json(text, builder, max_nesting)) {
    unsigned char offending =
        fault->offset < text.size() ? static_cast<unsigned char>(text[fault->offset]) : 0;
    TextPosition at = text_position(text, fault->offset);
    return Failure{"invalid JSON: " + describe(fault->error, offending, max_nesting) + " at line " +
                   std::to_string(at.line) + " column " + std::to_string(at.column)};
  }
  return builder.take_root();
}

// ---------------------------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------------------------

void append_json_string(std::string& out, std::string_view text) {
  append_quoted(out, text, kJsonEscapes);
}

namespace {

void indent(std::size_t level, std::string& out) {
  out.append(2 * level, ' ');
}

// Recursion follows the tree, whose height is bounded by the reader's nesting limit or, for
// built documents, by the program tree they come from.
void write_value(const JsonValue& value, std::size_t level, std::string& out) {
  std::visit(Overloaded{
                 [&](const JsonValue::Null&) { out += "null"; },
                 [&](bool b) { out += b ? "true" : "false"; },
                 [&](std::int64_t i) { out += std::to_string(i); },
                 [&](std::uint64_t u) { out += std::to_string(u); },
                 [&](double d) { out += std::isfinite(d) ? json_number_text(d) : "null"; },
                 [&](const std::string& s) { append_json_string(out, s); },
                 [&](const JsonValue::Array& array) {
                   if (array.items.empty()) {
                     out += "[]";
                     return;
                   }
                   out += "[\n";
                   for (std::size_t i = 0; i < array.items.size(); ++i) {
                     indent(level + 1, out);
                     write_value(array.items[i], level + 1, out);
                     out += i + 1 < array.items.size() ? ",\n" : "\n";
                   }
                   indent(level, out);
                   out += ']';
                 },
                 [&](const JsonValue::Object& object) {
                   if (object.members.empty()) {
                     out += "{}";
                     return;
                   }
                   out += "{\n";
                   for (std::size_t i = 0; i < object.members.size(); ++i) {
                     indent(level + 1, out);
                     append_json_string(out, object.members[i].name);
                     out += ": ";
                     write_value(object.members[i].value, level + 1, out);
                     out += i + 1 < object.members.size() ? ",\n" : "\n";
                   }
                   indent(level, out);
                   out += '}';
                 },
             },
             value.node);
}

}  // namespace

std::string write_indented_json(const JsonValue& value) {
  std::string out;
  write_value(value, 0, out);
  return out;
}

}  // namespace quarn
