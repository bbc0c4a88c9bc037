// Runtime values from and to JSON: the shared reader's events build Values directly (no
// document tree in between); the compact writer gives numbers the same shortest round-trip
// text as everywhere else in the system.
#include "runtime/eval/value_json.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/json.h"
#include "support/number_text.h"
#include "support/overloaded.h"

namespace quarn::runtime {

namespace {

// ---------------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------------

// Receives the reader's events and assembles the Value. Open arrays and objects wait on a
// stack of frames; an object's members are collected unsorted and sorted once when it closes.
// A frame's vectors are scratch space kept for the next array or object at the same depth:
// elements gather there and move, once, into a vector of exactly their number when it closes,
// rather than every small record growing its own vector step by step.
class ValueBuilder final : public JsonEvents {
 public:
  // A builder that hands the elements of a top-level array to `on_element` (when not null)
  // instead of collecting them.
  // `checked`: the text is known to be a document this builder accepts.
  // `keep`: when not null, the records among those elements keep only the members of these
  // names; the values of the others are read past without being built.
  explicit ValueBuilder(const std::function<void(Value)>* on_element = nullptr,
                        bool checked = false, const std::vector<std::string>* keep = nullptr)
      : on_element_(on_element), keep_(keep), checked_(checked) {
    frames_.reserve(kUsualJsonNesting);
  }

  bool null() override { return skipped() || add(Value()); }
  bool boolean(bool b) override { return skipped() || add(Value::Bool{b}); }
  bool integer(std::int64_t i) override { return skipped() || add(Value::Int{i}); }
  bool large_integer(std::uint64_t u) override {
    return skipped() || add(Value::Float{static_cast<double>(u)});
  }
  bool number(double d) override { return skipped() || add(Value::Float{d}); }
  bool string(std::string_view text) override {
    if (!check_scalars(text)) {
      return false;
    }
    return skipped() || add(Value::String{std::string(text)});
  }
  bool key(std::string_view text) override {
    if (!check_scalars(text)) {
      return false;
    }
    if (skip_depth_ > 0) {
      return true;
    }
    if (keep_ && streaming_ && depth_ == 2 && frames_[1].is_object && !kept(text)) {
      skip_next_ = true;
      return true;
    }
    // Records of one array mostly repeat the member names of the one before, in order: the
    // frame remembers them, so a repeated name costs a comparison instead of a lookup.
    Frame& frame = frames_[depth_ - 1];
    const std::size_t member = frame.entries.size();
    if (member < frame.recent_keys.size() && frame.recent_keys[member] == text) {
      frame.key = frame.recent_keys[member];
      return true;
    }
    frame.key = intern(text);
    frame.keys_repeated = false;
    if (member < frame.recent_keys.size()) {
      frame.recent_keys[member] = frame.key;
    } else if (member == frame.recent_keys.size() && member < kRecentKeysAtMost) {
      frame.recent_keys.push_back(frame.key);
    }
    return true;
  }
  bool start_object() override { return skip_open() || open(true); }
  bool end_object() override {
    if (skip_depth_ > 0) {
      return skip_close();
    }
    Frame& frame = frames_[--depth_];
    if (frame.keys_repeated && !frame.order.empty() && frame.entries.size() == frame.order.size()) {
      return add(Value::Map{take_in_order(frame)});
    }
    remember_order(frame);
    return add(Value::Map::from_entries(take_exact(frame.entries)));
  }
  bool start_array() override { return skip_open() || open(false); }
  bool end_array() override {
    if (skip_depth_ > 0) {
      return skip_close();
    }
    Frame& frame = frames_[--depth_];
    if (depth_ == 0 && streaming_) {
      return true;
    }
    return add(Value::List{take_exact(frame.items)});
  }

  // Whether `text`, a string or member name, may be read (see refusal()).
  bool check_scalars(std::string_view text) {
    if (!checked_ && has_lone_surrogate(text)) {
      refusal_ = "lone surrogate in string";
      return false;
    }
    return true;
  }
  // Sends the elements of the top-level array to `sink` from now on; returns the one before.
  const std::function<void(Value)>* swap_sink(const std::function<void(Value)>* sink) {
    return std::exchange(on_element_, sink);
  }

  Value take_root() { return std::move(root_); }
  // Whether the document was a top-level array whose elements were handed over.
  bool streamed() const { return streaming_; }
  // Why the builder stopped the reader, or nullptr when it did not.
  const char* refusal() const { return refusal_; }

 private:
  struct Frame {
    bool is_object = false;
    std::vector<Value> items;         // of an array
    std::vector<MapEntry> entries;    // of an object
    MapKey key;                       // of the object member being read
    std::vector<MapKey> recent_keys;  // of the last object here, by member position
    // Whether each name of the object being read so far matched recent_keys at its position.
    bool keys_repeated = false;
    // The member positions of an object named as recent_keys[0, order.size()) in ascending
    // order of their names (all distinct); empty when not known.
    std::vector<std::uint32_t> order;
  };
  static constexpr std::size_t kRecentKeysAtMost = 64;

  // Whether a member named `text` is kept (see keep_).
  bool kept(std::string_view text) const {
    for (const std::string& name : *keep_) {
      if (name.size() == text.size() && name == text) {
        return true;
      }
    }
    return false;
  }

  // Passing over the value of a member that is not kept: a scalar is the whole value, a
  // container everything up to its closing bracket (the reader still checks all of it).
  bool skipped() {
    if (skip_depth_ > 0) {
      return true;
    }
    return std::exchange(skip_next_, false);
  }
  bool skip_open() {
    if (skip_depth_ > 0 || std::exchange(skip_next_, false)) {
      ++skip_depth_;
      return true;
    }
    return false;
  }
  bool skip_close() {
    --skip_depth_;
    return true;
  }

  // The key `text` as a MapKey shared with every earlier occurrence in this document. The
  // table stops growing at a bound: a document of endless distinct names still reads in
  // linear time and memory, only without the sharing.
  MapKey intern(std::string_view text) {
    constexpr std::size_t kInternAtMost = 4096;
    if (text.size() < sizeof(MapKey)) {
      return MapKey(text);  // inline: nothing to share
    }
    if (auto it = keys_.find(text); it != keys_.end()) {
      return it->second;
    }
    MapKey key(text);
    if (keys_.size() < kInternAtMost) {
      keys_.emplace(key.view(), key);  // the view points into the key's own shared block
    }
    return key;
  }

  bool open(bool is_object) {
    if (depth_ == 0 && !is_object && on_element_ != nullptr) {
      streaming_ = true;
    }
    if (depth_ == frames_.size()) {
      frames_.emplace_back();
    }
    Frame& frame = frames_[depth_++];
    frame.is_object = is_object;
    frame.keys_repeated = true;
    return true;
  }

  // Records of one array mostly name the same members in the same order, so the order in which
  // their entries sort is learnt from one and reused while the names repeat: the entries of the
  // object just read, whose names are now recent_keys[0, n), sorted by name.
  static void remember_order(Frame& frame) {
    const std::size_t n = frame.entries.size();
    frame.order.clear();
    if (n == 0 || n > kRecentKeysAtMost) {
      return;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
      frame.order.push_back(i);
    }
    const std::vector<MapEntry>& entries = frame.entries;
    std::sort(frame.order.begin(), frame.order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return entries[a].key.view() < entries[b].key.view();
    });
    for (std::size_t i = 1; i < n; ++i) {
      if (entries[frame.order[i - 1]].key.view() == entries[frame.order[i]].key.view()) {
        frame.order.clear();  // a repeated name: from_entries decides which one stays
        return;
      }
    }
  }

  // The object's entries, whose names repeat the remembered ones, moved out in sorted order.
  static std::vector<MapEntry> take_in_order(Frame& frame) {
    std::vector<MapEntry> sorted;
    sorted.reserve(frame.order.size());
    for (std::uint32_t i : frame.order) {
      sorted.push_back(std::move(frame.entries[i]));
    }
    frame.entries.clear();
    return sorted;
  }

  // The elements of `scratch` moved into a vector of their exact size; `scratch` is left empty
  // with its capacity kept. A large container takes the scratch vector itself instead: a copy
  // would briefly hold it twice, at the moment the whole document is in memory.
  template <typename T>
  static std::vector<T> take_exact(std::vector<T>& scratch) {
    constexpr std::size_t kCopyAtMost = 4096;
    if (scratch.size() > kCopyAtMost) {
      return std::exchange(scratch, {});
    }
    std::vector<T> exact(std::make_move_iterator(scratch.begin()),
                         std::make_move_iterator(scratch.end()));
    scratch.clear();
    return exact;
  }

  bool add(Value value) {
    if (depth_ == 1 && streaming_) {
      (*on_element_)(std::move(value));
    } else if (depth_ == 0) {
      root_ = std::move(value);
    } else if (Frame& top = frames_[depth_ - 1]; top.is_object) {
      top.entries.push_back(MapEntry{std::move(top.key), std::move(value)});
    } else {
      top.items.push_back(std::move(value));
    }
    return true;
  }

  std::vector<Frame> frames_;  // frames_[0, depth_) are open; the rest wait for reuse
  std::unordered_map<std::string_view, MapKey> keys_;  // the long keys seen so far
  std::size_t depth_ = 0;
  Value root_;
  const char* refusal_ = nullptr;
  const std::function<void(Value)>* on_element_;
  const std::vector<std::string>* keep_;
  std::size_t skip_depth_ = 0;  // open containers inside a value that is not kept
  bool skip_next_ = false;      // the next value belongs to a member that is not kept
  bool checked_;
  bool streaming_ = false;  // the root is an array whose elements go to on_element_
};

// Stands in front of a ValueBuilder that hands over the elements of a top-level array: each
// element that is a record is first taken down as its events, then built with only the probe's
// fields, and built whole only when the probe admits it. The events of records the probe turns
// down are never built into values.
class ProbingEvents final : public JsonEvents {
 public:
  ProbingEvents(ValueBuilder& builder, const ElementProbe& probe)
      : builder_(builder), probe_(probe) {}

  bool null() override { return taping() ? note(Kind::Null) : builder_.null(); }
  bool boolean(bool b) override {
    return taping() ? note(Kind::Bool, b ? 1 : 0) : builder_.boolean(b);
  }
  bool integer(std::int64_t i) override {
    return taping() ? note(Kind::Int, i) : builder_.integer(i);
  }
  bool large_integer(std::uint64_t u) override {
    return taping() ? note(Kind::LargeInt, static_cast<std::int64_t>(u))
                    : builder_.large_integer(u);
  }
  bool number(double d) override {
    if (!taping()) {
      return builder_.number(d);
    }
    tape_.push_back(Event{Kind::Number, 0, d, 0});
    return true;
  }
  bool string(std::string_view text) override {
    return taping() ? note_text(Kind::String, text) : builder_.string(text);
  }
  bool key(std::string_view text) override {
    return taping() ? note_text(Kind::Key, text) : builder_.key(text);
  }
  bool start_object() override {
    if (taping() || (depth_ == 1 && in_array_)) {
      return open_taped(Kind::StartObject);
    }
    ++depth_;
    return builder_.start_object();
  }
  bool end_object() override { return close(Kind::EndObject, &ValueBuilder::end_object); }
  bool start_array() override {
    if (taping()) {
      return open_taped(Kind::StartArray);
    }
    in_array_ = in_array_ || depth_ == 0;
    ++depth_;
    return builder_.start_array();
  }
  bool end_array() override { return close(Kind::EndArray, &ValueBuilder::end_array); }

 private:
  enum class Kind : std::uint8_t {
    Null,
    Bool,
    Int,
    LargeInt,
    Number,
    String,
    Key,
    StartObject,
    EndObject,
    StartArray,
    EndArray
  };
  struct Event {
    Kind kind;
    std::int64_t whole;  // a boolean, an integer, or a container's end event; a text's offset
    double number;
    std::size_t size;  // of a text
  };

  bool taping() const { return open_ > 0; }
  bool close(Kind kind, bool (ValueBuilder::*end)()) {
    if (taping()) {
      return close_taped(kind);
    }
    --depth_;
    return (builder_.*end)();
  }
  bool note(Kind kind, std::int64_t whole = 0) {
    tape_.push_back(Event{kind, whole, 0, 0});
    return true;
  }
  bool note_text(Kind kind, std::string_view text) {
    if (!builder_.check_scalars(text)) {
      return false;
    }
    tape_.push_back(Event{kind, static_cast<std::int64_t>(text_.size()), 0, text.size()});
    text_.append(text);
    return true;
  }
  bool open_taped(Kind kind) {
    if (open_++ == 0) {
      tape_.clear();
      text_.clear();
    }
    starts_.push_back(tape_.size());
    return note(kind);
  }
  bool close_taped(Kind kind) {
    tape_[starts_.back()].whole = static_cast<std::int64_t>(tape_.size());
    starts_.pop_back();
    note(kind);
    return --open_ > 0 || finish_record();
  }

  // The record on the tape, built with the probe's fields and then, when admitted, whole.
  bool finish_record() {
    probe_value_ = Value();
    const std::function<void(Value)>* sink = builder_.swap_sink(&capture_);
    bool ok = replay_record(false);
    builder_.swap_sink(sink);
    if (!ok || !probe_.admit(probe_value_)) {
      return ok;
    }
    sink = builder_.swap_sink(&probe_.on_admitted);
    ok = replay_record(true);
    builder_.swap_sink(sink);
    return ok;
  }

  bool replay_record(bool whole) {
    const std::size_t close = tape_.size() - 1;
    if (!replay(0, 1)) {
      return false;
    }
    for (std::size_t at = 1; at < close;) {  // a name, then its value
      const std::size_t value_end = end_of(at + 1);
      if (whole || probed(text_of(tape_[at]))) {
        if (!replay(at, value_end)) {
          return false;
        }
      }
      at = value_end;
    }
    return replay(close, close + 1);
  }

  // One past the last event of the value that starts at `at`.
  std::size_t end_of(std::size_t at) const {
    const Event& event = tape_[at];
    const bool opens = event.kind == Kind::StartObject || event.kind == Kind::StartArray;
    return opens ? static_cast<std::size_t>(event.whole) + 1 : at + 1;
  }

  bool probed(std::string_view name) const {
    for (const std::string& field : probe_.fields) {
      if (field == name) {
        return true;
      }
    }
    return false;
  }

  std::string_view text_of(const Event& event) const {
    return std::string_view(text_).substr(static_cast<std::size_t>(event.whole), event.size);
  }

  bool replay(std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to; ++at) {
      const Event& event = tape_[at];
      bool ok = true;
      switch (event.kind) {
        case Kind::Null:
          ok = builder_.null();
          break;
        case Kind::Bool:
          ok = builder_.boolean(event.whole != 0);
          break;
        case Kind::Int:
          ok = builder_.integer(event.whole);
          break;
        case Kind::LargeInt:
          ok = builder_.large_integer(static_cast<std::uint64_t>(event.whole));
          break;
        case Kind::Number:
          ok = builder_.number(event.number);
          break;
        case Kind::String:
          ok = builder_.string(text_of(event));
          break;
        case Kind::Key:
          ok = builder_.key(text_of(event));
          break;
        case Kind::StartObject:
          ok = builder_.start_object();
          break;
        case Kind::EndObject:
          ok = builder_.end_object();
          break;
        case Kind::StartArray:
          ok = builder_.start_array();
          break;
        case Kind::EndArray:
          ok = builder_.end_array();
          break;
      }
      if (!ok) {
        return false;
      }
    }
    return true;
  }

  ValueBuilder& builder_;
  const ElementProbe& probe_;
  std::size_t depth_ = 0;  // open containers handed to the builder
  bool in_array_ = false;  // the document is an array
  std::size_t open_ = 0;   // open containers of the record being taken down
  std::vector<Event> tape_;
  std::string text_;                 // the texts of the tape's strings and names
  std::vector<std::size_t> starts_;  // the tape positions of the open containers
  Value probe_value_;
  const std::function<void(Value)> capture_ = [this](Value value) {
    probe_value_ = std::move(value);
  };
};

// Runs the reader over `text` into `events` (`builder` or a stand-in for it): nothing, or the
// fault as "{what} at line {l}, column {c}", {what} in the reader library's wording.
std::optional<Failure> read_into(std::string_view text, ValueBuilder& builder,
                                 JsonEvents* events = nullptr) {
  std::optional<JsonFault> fault = read_json(text, events ? *events : builder);
  if (!fault) {
    return std::nullopt;
  }
  std::string what;
  switch (fault->error) {
    case JsonError::TooDeep:
      what = "nesting deeper than " + std::to_string(kMaxJsonNesting) + " levels";
      break;
    case JsonError::NulByte:
      what = "unexpected character after the document";
      break;
    default:
      if (fault->error == JsonError::Stopped && builder.refusal()) {
        what = builder.refusal();
        break;
      }
      // The library's wording in our style: lower-case start, no final period.
      what = json_error_wording(fault->error);
      if (!what.empty() && what.back() == '.') {
        what.pop_back();
      }
      if (!what.empty() && what[0] >= 'A' && what[0] <= 'Z') {
        what[0] = static_cast<char>(what[0] - 'A' + 'a');
      }
  }
  TextPosition at = text_position(text, fault->offset);
  return Failure{what + " at line " + std::to_string(at.line) + ", column " +
                 std::to_string(at.column)};
}

}  // namespace

Result<Value> value_from_json(std::string_view text) {
  ValueBuilder builder;
  if (std::optional<Failure> fault = read_into(text, builder)) {
    return std::move(*fault);
  }
  return builder.take_root();
}

Result<std::optional<Value>> read_json_elements(std::string_view text,
                                                const std::function<void(Value)>& on_element,
                                                const std::vector<std::string>* keep,
                                                const ElementProbe* probe) {
  ValueBuilder builder(&on_element, false, keep);
  std::optional<ProbingEvents> probing;
  if (probe) {
    probing.emplace(builder, *probe);
  }
  if (std::optional<Failure> fault = read_into(text, builder, probing ? &*probing : nullptr)) {
    return std::move(*fault);
  }
  if (builder.streamed()) {
    return std::optional<Value>();
  }
  return std::optional<Value>(builder.take_root());
}

bool is_json_document(const std::string& text, bool valid_utf8) {
  return quarn::is_json_document(text, valid_utf8);
}

std::optional<Value> read_json_elements_releasing(std::string& text,
                                                  const std::function<void(Value)>& on_element,
                                                  const std::vector<std::string>* keep,
                                                  const ElementProbe* probe) {
  ValueBuilder builder(&on_element, true, keep);
  std::optional<ProbingEvents> probing;
  if (probe) {
    probing.emplace(builder, *probe);
  }
  [[maybe_unused]] std::optional<JsonFault> fault =
      read_json_releasing(text, probing ? static_cast<JsonEvents&>(*probing) : builder);
  assert(!fault && "the text was checked first");
  if (builder.streamed()) {
    return std::nullopt;
  }
  return builder.take_root();
}

Value body_value(std::string text) {
  Result<Value> document = value_from_json(text);
  if (document.ok()) {
    return std::move(document.value());
  }
  return make_string(std::move(text));
}

// ---------------------------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------------------------

namespace {

void append_json(std::string& out, const Value& value) {
  std::visit(Overloaded{
                 [&](const Value::Null&) { out += "null"; },
                 [&](const Value::Bool& v) { out += v.value ? "true" : "false"; },
                 [&](const Value::Int& v) { out += std::to_string(v.value); },
                 [&](const Value::Float& v) {
                   out += std::isfinite(v.value) ? json_number_text(v.value) : "null";
                 },
                 [&](const Value::String& v) { append_json_string(out, v.text); },
                 [&](const Value::Duration& v) { out += std::to_string(v.millis); },
                 [&](const Value::List& v) {
                   out += '[';
                   for (std::size_t i = 0; i < v.items.size(); ++i) {
                     if (i > 0) {
                       out += ',';
                     }
                     append_json(out, v.items[i]);
                   }
                   out += ']';
                 },
                 [&](const Value::Map& v) {
                   out += '{';
                   for (std::size_t i = 0; i < v.entries.size(); ++i) {
                     if (i > 0) {
                       out += ',';
                     }
                     append_json_string(out, v.entries[i].key);
                     out += ':';
                     append_json(out, v.entries[i].value);
                   }
                   out += '}';
                 },
                 [&](const Value::Ok& v) {
                   out += "{\"$ok\":";
                   append_json(out, *v.value);
                   out += '}';
                 },
                 [&](const Value::Err& v) {
                   out += "{\"$err\":";
                   append_json_string(out, v.error->kind);
                   out += '}';
                 },
             },
             value.node);
}

}  // namespace

std::string value_to_json(const Value& value) {
  std::string out;
  append_json(out, value);
  return out;
}

}  // namespace quarn::runtime
