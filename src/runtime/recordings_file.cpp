// Saving and loading recording stores as JSON documents.
#include "runtime/recordings_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <variant>
#include <vector>

#include "support/json.h"
#include "support/overloaded.h"

namespace quarn::runtime {
namespace {

// ---------------------------------------------------------------------------------------------
// Values to JSON and back
// ---------------------------------------------------------------------------------------------

// The JSON form of a recorded value. Bodies read from the network are plain JSON; the rarer
// runtime-only forms are written the way request bodies write them (a Duration as its
// milliseconds, Ok and Err as "$ok"/"$err" objects).
JsonValue to_json(const Value& value) {
  // Visiting without a catch-all means a new form of Value must be given a JSON form here before
  // the code compiles. Duration, Ok and Err do not come back as themselves: {"$ok": 1} is read by
  // from_json as a map with one entry.
  return std::visit(
      Overloaded{
          [](const Value::Null&) { return JsonValue{JsonValue::Null{}}; },
          [](const Value::Bool& v) { return JsonValue{v.value}; },
          [](const Value::Int& v) { return JsonValue{v.value}; },
          [](const Value::Float& v) { return JsonValue{v.value}; },
          [](const Value::String& v) { return JsonValue{v.text}; },
          [](const Value::Duration& v) { return JsonValue{v.millis}; },
          [](const Value::List& v) {
            JsonValue::Array array;
            array.items.reserve(v.items.size());
            for (const Value& item : v.items) {
              array.items.push_back(to_json(item));
            }
            return JsonValue{std::move(array)};
          },
          [](const Value::Map& v) {
            // Map entries are already in ascending byte order, as JSON objects keep them.
            JsonValue::Object object;
            object.members.reserve(v.entries.size());
            for (const MapEntry& entry : v.entries) {
              object.members.push_back(JsonMember{entry.key, to_json(entry.value)});
            }
            return JsonValue{std::move(object)};
          },
          [](const Value::Ok& v) {
            return make_object({JsonMember{"$ok", to_json(*v.value)}});
          },
          [](const Value::Err& v) {
            // An Err inside a value is reduced to its kind; message, status and payload are
            // written only for a failed request, by outcome_to_json.
            return make_object({JsonMember{"$err", JsonValue{v.error->kind}}});
          },
      },
      value.node);
}

// Takes each JSON form as it stands and reports no faults, so the readers below check the shape
// around a value before they pass it in.
Value from_json(const JsonValue& json) {
  return std::visit(
      Overloaded{
          [](const JsonValue::Null&) { return Value{Value::Null{}}; },
          [](bool b) { return Value{Value::Bool{b}}; },
          [](std::int64_t i) { return Value{Value::Int{i}}; },
          // Integers past the signed range read as floats, as response bodies do.
          [](std::uint64_t u) { return Value{Value::Float{static_cast<double>(u)}}; },
          [](double d) { return Value{Value::Float{d}}; },
          [](const std::string& s) { return Value{Value::String{s}}; },
          [](const JsonValue::Array& a) {
            std::vector<Value> items;
            items.reserve(a.items.size());
            for (const JsonValue& item : a.items) {
              items.push_back(from_json(item));
            }
            return make_list(std::move(items));
          },
          [](const JsonValue::Object& o) {
            std::vector<MapEntry> entries;
            entries.reserve(o.members.size());
            for (const JsonMember& member : o.members) {
              entries.push_back(MapEntry{member.name, from_json(member.value)});
            }
            return Value{Value::Map::from_entries(std::move(entries))};
          },
      },
      json.node);
}

// Gives an object with exactly one member, "ok" or "err", which is the rule outcome_from_json
// enforces on reading. A second member beside either would make the entry unreadable.
JsonValue outcome_to_json(const HttpOutcome& outcome) {
  if (const Value* body = outcome.body()) {
    return make_object({JsonMember{"ok", to_json(*body)}});
  }
  // Having no body makes this an error outcome, so error() has something to point to.
  const ErrorValue& error = *outcome.error();
  std::vector<JsonMember> members;
  members.push_back(JsonMember{"kind", JsonValue{error.kind}});
  members.push_back(JsonMember{"message", JsonValue{error.message}});
  // The status appears even when the failure had none, as null, while the payload is written only
  // if present. error_from_json treats a null status and a missing one alike.
  members.push_back(
      JsonMember{"status", error.status ? JsonValue{static_cast<std::int64_t>(*error.status)}
                                        : JsonValue{JsonValue::Null{}}});
  if (error.payload) {
    members.push_back(JsonMember{"payload", to_json(*error.payload)});
  }
  return make_object({JsonMember{"err", make_object(std::move(members))}});
}

// ---------------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------------

const char* json_kind(const JsonValue& value) {
  // Each text reads on from "found" or "version" in a message, so it includes its article. Numbers
  // give one text however they are stored.
  return std::visit(Overloaded{
                        [](const JsonValue::Null&) { return "null"; },
                        [](bool) { return "a boolean"; },
                        [](std::int64_t) { return "a number"; },
                        [](std::uint64_t) { return "a number"; },
                        [](double) { return "a number"; },
                        [](const std::string&) { return "a string"; },
                        [](const JsonValue::Array&) { return "an array"; },
                        [](const JsonValue::Object&) { return "an object"; },
                    },
                    value.node);
}

// Fails with "{where}: {what}" when `object` has a member not named in `allowed`.
std::optional<Failure> unknown_member(const JsonValue::Object& object,
                                      std::initializer_list<std::string_view> allowed,
                                      const std::string& where) {
  // Reports the first name outside the list. Ignoring it would hide a typing error in an optional
  // member such as "payload".
  for (const JsonMember& member : object.members) {
    bool known = false;
    for (std::string_view name : allowed) {
      known = known || member.name == name;
    }
    if (!known) {
      return Failure{where + ": unknown member \"" + member.name + "\""};
    }
  }
  return std::nullopt;
}

// Fills an ErrorValue member by member and returns at the first fault, so an outcome is built only
// from an object that passed each check.
Result<HttpOutcome> error_from_json(const JsonValue& json, const std::string& where) {
  const auto* object = std::get_if<JsonValue::Object>(&json.node);
  if (!object) {
    return Failure{where + ": \"err\" must be an object, found " + json_kind(json)};
  }
  if (auto failure = unknown_member(*object, {"kind", "message", "status", "payload"}, where)) {
    return *failure;
  }
  ErrorValue error;
  for (const char* name : {"kind", "message"}) {
    const JsonValue* text = find_member(*object, name);
    // Null both when the member is absent and when it is not a string; the message covers the two
    // cases.
    const auto* string = text ? std::get_if<std::string>(&text->node) : nullptr;
    if (!string) {
      return Failure{where + ": \"" + name + "\" must be a string"};
    }
    (std::string_view(name) == "kind" ? error.kind : error.message) = *string;
  }
  if (const JsonValue* status = find_member(*object, "status");
      status && !std::holds_alternative<JsonValue::Null>(status->node)) {
    // Numbers held as unsigned or floating point leave `number` null and are refused. The bounds
    // are those of uint16, so the cast below keeps the value: 65536 would otherwise become 0.
    const auto* number = std::get_if<std::int64_t>(&status->node);
    if (!number || *number < 0 || *number > 65535) {
      return Failure{where + ": \"status\" must be an HTTP status code or null"};
    }
    error.status = static_cast<std::uint16_t>(*number);
  }
  if (const JsonValue* payload = find_member(*object, "payload")) {
    error.payload = from_json(*payload);
  }
  return HttpOutcome::err(std::move(error));
}

Result<HttpOutcome> outcome_from_json(const JsonValue& json, const std::string& key) {
  const std::string where = "entry `" + key + "`";
  const auto* object = std::get_if<JsonValue::Object>(&json.node);
  // The size is tested first, so members[0] exists when its name is read. An empty object, an
  // object with both "ok" and "err", and one with a single member of another name all get this
  // failure.
  if (!object || object->members.size() != 1 ||
      (object->members[0].name != "ok" && object->members[0].name != "err")) {
    return Failure{where + ": expected an object with exactly one member, \"ok\" or \"err\""};
  }
  const JsonMember& member = object->members[0];
  if (member.name == "ok") {
    return HttpOutcome::ok(from_json(member.value));
  }
  // The check above left only two names, so whatever is not "ok" is "err".
  return error_from_json(member.value, where);
}

// Reads errno as the last failing call left it, so it must run before any cleanup that could
// change it.
std::string system_error_text() { return std::strerror(errno); }

}  // namespace

std::string recordings_to_json(const RecordingStore& store) {
  std::vector<JsonMember> entries;
  // entries() returns a copy made under the store's lock. The conversion therefore runs without
  // holding it, and an outcome inserted meanwhile is not part of this document.
  for (auto& [key, outcome] : store.entries()) {
    entries.push_back(JsonMember{key, outcome_to_json(outcome)});
  }
  // The version is stored as int64, the alternative that recordings_from_json asks for.
  JsonValue document = make_object(
      {JsonMember{"quarn_recordings", JsonValue{static_cast<std::int64_t>(kRecordingsVersion)}},
       JsonMember{"entries", make_object(std::move(entries))}});
  return write_indented_json(document) + "\n";
}

Result<std::shared_ptr<RecordingStore>> recordings_from_json(std::string_view text) {
  Result<JsonValue> parsed = parse_json(text);
  if (!parsed.ok()) {
    return parsed.take_failure();
  }
  const auto* root = std::get_if<JsonValue::Object>(&parsed.value().node);
  // Also null when the top level is an array or a plain value, so those are reported as not being
  // a recordings file.
  const JsonValue* version = root ? find_member(*root, "quarn_recordings") : nullptr;
  if (!version) {
    return Failure{"not a quarn recordings file (no \"quarn_recordings\" member at the top)"};
  }
  const auto* number = std::get_if<std::int64_t>(&version->node);
  // Tested ahead of the unknown members, so a file of another version is refused for its version
  // and not for a member that version may have added. If the version is not an int64, the message
  // gives its type in place of a number.
  if (!number || *number != kRecordingsVersion) {
    std::string found = number ? std::to_string(*number) : json_kind(*version);
    return Failure{"unsupported recordings version " + found + " (this quarn reads version " +
                   std::to_string(kRecordingsVersion) + ")"};
  }
  if (auto failure = unknown_member(*root, {"quarn_recordings", "entries"}, "the document")) {
    return *failure;
  }
  const JsonValue* entries = find_member(*root, "entries");
  const auto* object = entries ? std::get_if<JsonValue::Object>(&entries->node) : nullptr;
  if (!object) {
    return Failure{"\"entries\" must be an object mapping request keys to outcomes"};
  }
  // Returned only when all the entries have been read; a fault in one of them discards those
  // already inserted.
  auto store = std::make_shared<RecordingStore>();
  for (const JsonMember& member : object->members) {
    Result<HttpOutcome> outcome = outcome_from_json(member.value, member.name);
    if (!outcome.ok()) {
      return outcome.take_failure();
    }
    // The name is copied because the parsed document owns it, while the outcome is moved, as
    // nothing uses it afterwards.
    store->insert(member.name, std::move(outcome.value()));
  }
  return store;
}

Result<std::shared_ptr<RecordingStore>> load_recordings_file(const std::string& path,
                                                             bool missing_is_empty) {
  // Binary mode hands the bytes to the parser without translating line ends.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // An absent file gives an empty store only when the caller asked for that. Other errors, such
    // as missing permission, remain failures.
    if (missing_is_empty && errno == ENOENT) {
      return std::make_shared<RecordingStore>();
    }
    return Failure{"cannot read recordings `" + path + "`: " + system_error_text()};
  }
  std::ostringstream contents;
  // For an empty file this marks `contents` as failed, not `file`, so the check below passes and
  // the parser gets an empty text.
  contents << file.rdbuf();
  if (file.bad()) {
    return Failure{"cannot read recordings `" + path + "`: " + system_error_text()};
  }
  Result<std::shared_ptr<RecordingStore>> store = recordings_from_json(contents.str());
  // The parser knows nothing of files, so the path is added to its message here.
  if (!store.ok()) {
    return Failure{"bad recordings file `" + path + "`: " + store.failure().message};
  }
  return store;
}

Result<bool> save_recordings_file(const std::string& path, const RecordingStore& store) {
  // The text is complete before a file is opened. The saved file holds exactly the entries of
  // `store`; what was at `path` before is replaced, not merged.
  const std::string text = recordings_to_json(store);
  // Lies in the folder of `path`, so the rename stays within one file system.
  const std::string temporary = path + ".tmp";
  {
    // The block around this stream closes it before the rename. Truncation clears whatever an
    // earlier save may have left under the temporary name.
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file || !file.write(text.data(), static_cast<std::streamsize>(text.size())) ||
        !file.flush()) {
      // Saved before remove, which may set errno itself.
      std::string reason = system_error_text();
      std::remove(temporary.c_str());
      return Failure{"cannot write recordings `" + path + "`: " + reason};
    }
  }
  // On POSIX systems the rename replaces an existing file in one step, so `path` holds the old
  // document until the new one has been written out.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::string reason = system_error_text();
    // Removes the temporary file when it could not take its place, leaving `path` as it was.
    std::remove(temporary.c_str());
    return Failure{"cannot write recordings `" + path + "`: " + reason};
  }
  return true;
}

}  // namespace quarn::runtime
