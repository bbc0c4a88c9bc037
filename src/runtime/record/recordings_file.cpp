// Saving and loading recording stores as JSON documents.
#include "runtime/record/recordings_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>
#include <variant>
#include <vector>

#include "support/file_read.h"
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
  // Each form of Value has its own lambda and there is no catch-all, so a form added to Value
  // stops this from compiling until its JSON form is chosen. The runtime-only forms do not survive
  // a round trip: a Duration of 1500 milliseconds is written as 1500, which from_json reads back
  // as an Int, and an Ok comes back as a map with the single entry "$ok".
  return std::visit(Overloaded{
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
                          // Map entries are already in ascending byte order, as JSON objects keep
                          // them.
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
                          // Only the kind is kept for an Err found inside a value. The fuller form
                          // with message and status is written by outcome_to_json, for a request
                          // that failed as a whole.
                          return make_object({JsonMember{"$err", JsonValue{v.error->kind}}});
                        },
                    },
                    value.node);
}

// Undoes to_json for plain JSON values. It gives "$ok" and "$err" no special meaning, so such an
// object becomes an ordinary map. It has no way to report a fault, so callers check the shape they
// need before calling it.
Value from_json(const JsonValue& json) {
  return std::visit(Overloaded{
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

// How deeply arrays and objects nest in `json`: 0 for a scalar. Called on trees the reader
// already bounded, so the recursion is bounded too.
std::size_t nesting_of(const JsonValue& json) {
  // Stays 0 for an empty container, which still counts as one level itself: [] and [1, 2] both
  // give 1, and {"a": [[]]} gives 3.
  std::size_t deepest = 0;
  if (const auto* array = std::get_if<JsonValue::Array>(&json.node)) {
    for (const JsonValue& item : array->items) {
      deepest = std::max(deepest, nesting_of(item));
    }
    return deepest + 1;
  }
  if (const auto* object = std::get_if<JsonValue::Object>(&json.node)) {
    for (const JsonMember& member : object->members) {
      deepest = std::max(deepest, nesting_of(member.value));
    }
    return deepest + 1;
  }
  return 0;
}

// Writes the shapes that outcome_from_json accepts. A member added here must also be added to the
// list that success_from_json or error_from_json passes to unknown_member, or files written by
// this code would be refused when they are loaded.
JsonValue outcome_to_json(const HttpOutcome& outcome) {
  if (const Value* body = outcome.body()) {
    // Status and headers only where they say more than a plain 200, so entries written
    // before responses kept them read the same as ever.
    const auto& ok = std::get<HttpOutcome::Ok>(outcome.node);
    std::vector<JsonMember> members;
    // Leaving out empty headers loses nothing, since success_from_json starts from an empty list
    // when the member is absent.
    if (!ok.headers.empty()) {
      JsonValue::Object headers;
      for (const auto& [name, value] : ok.headers) {
        headers.members.push_back(JsonMember{name, JsonValue{value}});
      }
      members.push_back(JsonMember{"headers", JsonValue{std::move(headers)}});
    }
    members.push_back(JsonMember{"ok", to_json(*body)});
    // A 201 with the body 5 gives {"ok": 5, "status": 201}, while a 200 gives just {"ok": 5}. The
    // number here must stay equal to the default in success_from_json, or an omitted status would
    // change its value on loading.
    if (ok.status != 200) {
      members.push_back(JsonMember{"status", JsonValue{static_cast<std::int64_t>(ok.status)}});
    }
    return make_object(std::move(members));
  }
  // An outcome without a body is an error, so the pointer can be dereferenced here without a test.
  const ErrorValue& error = *outcome.error();
  std::vector<JsonMember> members;
  members.push_back(JsonMember{"kind", JsonValue{error.kind}});
  members.push_back(JsonMember{"message", JsonValue{error.message}});
  // A missing status is written as null, not left out, so each "err" object shows whether the
  // failure had one.
  members.push_back(JsonMember{"status", error.status
                                             ? JsonValue{static_cast<std::int64_t>(*error.status)}
                                             : JsonValue{JsonValue::Null{}}});
  // A payload that is itself Null is still a payload: it is written as "payload": null and is set
  // again after loading, whereas no payload leaves the member out.
  if (error.payload) {
    members.push_back(JsonMember{"payload", to_json(*error.payload)});
  }
  return make_object({JsonMember{"err", make_object(std::move(members))}});
}

// ---------------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------------

const char* json_kind(const JsonValue& value) {
  // The words carry their article so that they fit straight after "found" in a message. The three
  // ways of holding a number give the same text, because the difference means nothing to someone
  // reading the file.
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
  // Stops at the first unknown name. This way a misspelt optional member, say "statsu", is
  // reported instead of being passed over while the default quietly takes its place.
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

// Reads the object under "err". The first fault ends the reading, so a partly filled ErrorValue
// never leaves this function. `where` names the entry and begins each message.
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
    // A missing member and a member of another type both leave `string` null, so they share one
    // message.
    const auto* string = text ? std::get_if<std::string>(&text->node) : nullptr;
    if (!string) {
      return Failure{where + ": \"" + name + "\" must be a string"};
    }
    (std::string_view(name) == "kind" ? error.kind : error.message) = *string;
  }
  if (const JsonValue* status = find_member(*object, "status");
      status && !std::holds_alternative<JsonValue::Null>(status->node)) {
    // A whole number too large for int64 is held in the unsigned alternative and so is refused
    // here too. The range keeps the cast below exact: 70000 is rejected, where the cast would have
    // turned it into 4464.
    const auto* number = std::get_if<std::int64_t>(&status->node);
    if (!number || *number < 0 || *number > 65535) {
      return Failure{where + ": \"status\" must be an HTTP status code or null"};
    }
    error.status = static_cast<std::uint16_t>(*number);
  }
  // The payload needs no nesting check of its own. It sits below four levels (document, entries,
  // entry, error object), exactly what kRecordingsNesting adds to kMaxJsonNesting, so the parser
  // has already held it to the limit.
  if (const JsonValue* payload = find_member(*object, "payload")) {
    error.payload = from_json(*payload);
  }
  return HttpOutcome::err(std::move(error));
}

// The success entry `object`: "ok" with the body, and optionally the response's "status"
// (200 when absent) and "headers" (an object of lower-case names to strings).
Result<HttpOutcome> success_from_json(const JsonValue::Object& object, const std::string& where) {
  if (auto failure = unknown_member(object, {"ok", "status", "headers"}, where)) {
    return *failure;
  }
  // Dereferenced without a test because outcome_from_json calls this function only after it has
  // found "ok".
  const JsonValue& body = *find_member(object, "ok");
  // A body has three levels around it, one fewer than a payload, so the parser's limit alone would
  // let it nest one level past kMaxJsonNesting. This check closes that gap before from_json walks
  // the tree.
  if (nesting_of(body) > kMaxJsonNesting) {
    return Failure{where + ": the body nests deeper than " + std::to_string(kMaxJsonNesting) +
                   " levels"};
  }
  std::uint16_t status = 200;
  if (const JsonValue* found = find_member(object, "status")) {
    const auto* number = std::get_if<std::int64_t>(&found->node);
    // A status outside 200 to 299 does not belong beside a body; a 404 is recorded as an "err"
    // entry. An explicit 200 is accepted, although outcome_to_json drops it when the entry is
    // saved again.
    if (!number || *number < 200 || *number > 299) {
      return Failure{where + ": \"status\" must be a success status from 200 to 299"};
    }
    status = static_cast<std::uint16_t>(*number);
  }
  ResponseHeaders headers;
  if (const JsonValue* found = find_member(object, "headers")) {
    const auto* members = std::get_if<JsonValue::Object>(&found->node);
    if (!members) {
      return Failure{where + ": \"headers\" must be an object of header names to strings"};
    }
    for (const JsonMember& header : members->members) {
      const auto* value = std::get_if<std::string>(&header.value.node);
      if (!value) {
        return Failure{where + ": header \"" + header.name + "\" must be a string"};
      }
      headers.emplace_back(header.name, *value);
    }
    // A file edited by hand may list its headers in another order. Sorting gives the same list
    // either way.
    std::sort(headers.begin(), headers.end());
  }
  return HttpOutcome::ok(from_json(body), status, std::move(headers));
}

Result<HttpOutcome> outcome_from_json(const JsonValue& json, const std::string& key) {
  // Built once and handed down, so that faults at each depth name the entry, as in: entry `GET
  // api/users/1`: unknown member "x".
  const std::string where = "entry `" + key + "`";
  const auto* object = std::get_if<JsonValue::Object>(&json.node);
  // An entry with "ok" goes this way even when it has unexpected members, because
  // success_from_json can name the offending one. An entry with both "ok" and "err" is skipped
  // here and, having two members, ends in the general failure below.
  if (object && find_member(*object, "ok") && !find_member(*object, "err")) {
    return success_from_json(*object, where);
  }
  // An "err" must stand alone: {"err": {...}, "status": 404} fails here, since the status of a
  // failure goes inside its object. The size is tested before members[0] is read, so an empty
  // object is refused without touching an element that does not exist.
  if (!object || object->members.size() != 1 || object->members[0].name != "err") {
    return Failure{where +
                   ": expected an object with exactly one member, \"ok\" or \"err\" "
                   "(beside \"ok\" a response's \"status\" and \"headers\")"};
  }
  return error_from_json(object->members[0].value, where);
}

// Describes errno as it is at this moment. Call it straight after the failed system call, before
// close, unlink or anything else that may set errno again.
std::string system_error_text() {
  return std::strerror(errno);
}

}  // namespace

std::string recordings_to_json(const RecordingStore& store) {
  std::vector<JsonMember> entries;
  for (auto& [key, outcome] : store.entries()) {
    entries.push_back(JsonMember{key, outcome_to_json(outcome)});
  }
  // The version is widened to int64 because recordings_from_json looks for that alternative when
  // it checks the number.
  JsonValue document = make_object(
      {JsonMember{"quarn_recordings", JsonValue{static_cast<std::int64_t>(kRecordingsVersion)}},
       JsonMember{"entries", make_object(std::move(entries))}});
  return write_indented_json(document) + "\n";
}

Result<std::shared_ptr<RecordingStore>> recordings_from_json(std::string_view text) {
  // The limit is wider than for a lone body because the levels of the document itself count as
  // well. A parse failure is passed on without a file name, which load_recordings_file and
  // read_current put in front.
  Result<JsonValue> parsed = parse_json(text, kRecordingsNesting);
  if (!parsed.ok()) {
    return parsed.take_failure();
  }
  const auto* root = std::get_if<JsonValue::Object>(&parsed.value().node);
  // A top level that is not an object also leaves `version` null, so [] and {} are refused with
  // the same message.
  const JsonValue* version = root ? find_member(*root, "quarn_recordings") : nullptr;
  if (!version) {
    return Failure{"not a quarn recordings file (no \"quarn_recordings\" member at the top)"};
  }
  // The version is checked before the other members. A version 2 file with members that version 1
  // lacks is thus reported as an unsupported version, not as having an unknown member. A version
  // written as "1" in quotes gives "unsupported recordings version a string".
  const auto* number = std::get_if<std::int64_t>(&version->node);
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
  // One bad entry fails the whole document and the partly filled store is dropped, so a caller
  // gets all the entries or none.
  auto store = std::make_shared<RecordingStore>();
  for (const JsonMember& member : object->members) {
    Result<HttpOutcome> outcome = outcome_from_json(member.value, member.name);
    if (!outcome.ok()) {
      return outcome.take_failure();
    }
    store->insert(member.name, std::move(outcome.value()));
  }
  return store;
}

Result<std::shared_ptr<RecordingStore>> load_recordings_file(const std::string& path,
                                                             bool missing_is_empty) {
  int error_number = 0;
  // Loading follows a symbolic link, which read_current refuses, because nothing here replaces the
  // file afterwards.
  Result<std::string> text =
      read_whole_file(path, kMaxRecordingsBytes, FileLinks::Follow, &error_number);
  if (!text.ok()) {
    // Only a file that does not exist counts as empty. One that exists but cannot be read stays a
    // failure even with `missing_is_empty`, so existing recordings are not mistaken for none.
    if (missing_is_empty && error_number == ENOENT) {
      return std::make_shared<RecordingStore>();
    }
    return Failure{"cannot read recordings `" + path + "`: " + text.failure().message};
  }
  Result<std::shared_ptr<RecordingStore>> store = recordings_from_json(text.value());
  if (!store.ok()) {
    return Failure{"bad recordings file `" + path + "`: " + store.failure().message};
  }
  return store;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------------------------

// Closes a descriptor when it goes out of scope; closing a lock descriptor releases the lock.
class FileDescriptor {
 public:
  // Takes over the descriptor: from here on the destructor closes it, and nobody else may.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  // A copy would close the same number twice, and by the second time it might belong to another
  // file.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    // A negative number means there is no open file to close.
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// One write may take only part of the text: if 4 of 10 bytes are accepted, the view shrinks to the
// other 6 and the loop goes on. On false, errno still holds the reason for the caller to read.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      // A signal arrived before any byte was written, so the same text is tried again.
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Takes the exclusive advisory lock that serialises the writers of `path`: flock on the file
// `path.lock` beside it, which is never removed (removing it would let a waiter lock a file
// that a newcomer no longer sees). A symbolic link there is refused, not followed.
Result<int> lock_recordings(const std::string& path) {
  // The lock is on a file of its own because replace_file puts a new file at `path`. A lock on the
  // data file would stay with the old one, and a writer opening the new one would not wait for it.
  const std::string lock_path = path + ".lock";
  // O_CLOEXEC matters for the lock: a program started meanwhile would inherit the descriptor and
  // keep the lock held after this process closed its own.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    return Failure{"cannot lock recordings `" + path + "`: " + lock_path + ": " +
                   system_error_text()};
  }
  // Waits as long as another writer holds the lock. A signal may interrupt the wait, which then
  // starts again.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      // Taken before close, which may change errno.
      std::string reason = system_error_text();
      ::close(fd);
      return Failure{"cannot lock recordings `" + path + "`: " + reason};
    }
  }
  // The descriptor is handed over open and locked, so the caller has to wrap it in a
  // FileDescriptor at once for the lock to be released.
  return fd;
}

// The store in the file at `path` as it is now, empty when there is none. Never follows a
// symbolic link: the file is about to be replaced, and a link would be replaced with it.
Result<std::shared_ptr<RecordingStore>> read_current(const std::string& path) {
  int error_number = 0;
  Result<std::string> text =
      read_whole_file(path, kMaxRecordingsBytes, FileLinks::Refuse, &error_number);
  if (!text.ok()) {
    // The first save to a new path has nothing to merge with and starts from an empty store.
    if (error_number == ENOENT) {
      return std::make_shared<RecordingStore>();
    }
    // ELOOP is how opening without following links reports that `path` is one. It gets its own
    // message because the remedy is to name the real file.
    if (error_number == ELOOP) {
      return Failure{"cannot write recordings `" + path +
                     "`: it is a symbolic link (record into the file it points to)"};
    }
    return Failure{"cannot read recordings `" + path + "`: " + text.failure().message};
  }
  Result<std::shared_ptr<RecordingStore>> store = recordings_from_json(text.value());
  // Failing here makes save_recordings_file stop before it writes, so a file that cannot be
  // understood is not overwritten.
  if (!store.ok()) {
    return Failure{"bad recordings file `" + path + "`: " + store.failure().message};
  }
  return store;
}

// Writes `text` to a new file of a name nobody else uses in the folder of `path`, then renames
// it over `path`. O_EXCL creates the file or fails, so a file or link planted at the temporary
// name is never opened; rename replaces a link at `path` itself rather than following it.
Result<bool> replace_file(const std::string& path, const std::string& text) {
  const std::filesystem::path target(path);
  // The temporary file goes into the same folder because rename cannot move a file to another file
  // system. For a bare name such as rec.json the folder is empty and the name stays relative.
  const std::filesystem::path folder = target.parent_path();
  const std::string stem = "." + target.filename().string() + ".";
  std::random_device seed;
  // The process id is mixed in so that two recorders differ even if their random devices give
  // equal numbers. The shift binds tighter than ^, so the first draw fills the high half and the
  // second the low half.
  std::mt19937_64 random(static_cast<std::uint64_t>(seed()) << 32 ^ seed() ^
                         static_cast<std::uint64_t>(::getpid()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[24];
    // Sixteen hex digits, ".tmp" and the final zero take 21 of the 24 bytes. The file out/rec.json
    // gets a temporary such as out/.rec.json.00000000000000ff.tmp.
    std::snprintf(suffix, sizeof suffix, "%016llx.tmp", static_cast<unsigned long long>(random()));
    const std::string temporary = (folder / (stem + suffix)).string();
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Only a name already taken is worth another try with new digits. Other errors, such as a
    // missing folder, would come back each time and are reported at once.
    if (fd < 0 && errno == EEXIST) {
      continue;
    }
    if (fd < 0) {
      return Failure{"cannot write recordings `" + path + "`: " + system_error_text()};
    }
    // The data is forced to disk before the rename. Otherwise a crash could leave `path` naming a
    // file whose contents never arrived.
    bool written = write_all(fd, text) && ::fsync(fd) == 0;
    std::string reason = written ? "" : system_error_text();
    // The descriptor is closed whether or not the writing worked. A failing close can be the first
    // sign of lost data, so it counts as a failure, but it does not replace an earlier reason.
    if (::close(fd) != 0 && written) {
      written = false;
      reason = system_error_text();
    }
    // Reached with a complete, closed file. The rename is one step, so readers of `path` see
    // either the old document or the new one.
    if (written && std::rename(temporary.c_str(), path.c_str()) != 0) {
      written = false;
      reason = system_error_text();
    }
    // Each failure after the temporary file was created passes through here, a failed rename
    // included, so it is removed and `path` keeps its old contents.
    if (!written) {
      ::unlink(temporary.c_str());
      return Failure{"cannot write recordings `" + path + "`: " + reason};
    }
    return true;
  }
  return Failure{"cannot write recordings `" + path + "`: no free temporary name"};
}

}  // namespace

Result<bool> save_recordings_file(const std::string& path, const RecordingStore& store) {
  // The lock comes first and covers reading, merging and replacing. If the file were read before
  // the lock was held, another recorder could save in between and its entries would be
  // overwritten.
  Result<int> locked = lock_recordings(path);
  if (!locked.ok()) {
    return locked.take_failure();
  }
  // Held until the function returns, on the failure paths as well, and so released only after
  // replace_file has finished.
  FileDescriptor lock(locked.value());
  // Read again under the lock: another recorder may have saved since this run began.
  Result<std::shared_ptr<RecordingStore>> current = read_current(path);
  if (!current.ok()) {
    return current.take_failure();
  }
  // This run's outcomes win for keys present in both. With A and B in the file and B and C in
  // `store`, the result is the old A, the new B and C.
  for (auto& [key, outcome] : store.entries()) {
    current.value()->insert(key, std::move(outcome));
  }
  return replace_file(path, recordings_to_json(*current.value()));
}

}  // namespace quarn::runtime
