// The recordings file: the exact saved text, round trips of every outcome shape, and clear
// failures for documents that are not recordings.
#include "runtime/record/recordings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "outcome_text.h"
#include "runtime/eval/value_json.h"

namespace quarn::runtime {
namespace {

using test::outcome_text;

// Exercises the recordings format in both directions, first as plain text and then through real
// files on disk. A store is built in memory, written with recordings_to_json or
// save_recordings_file, read back with recordings_from_json or load_recordings_file, and compared
// through describe, which flattens the entries so that a mismatch shows as readable lines.
// Failures are matched on their message text, so rewording a message in the implementation breaks
// these tests. JSON given to the parsing helper must be valid, because its result is unwrapped
// without a check.
Value json(std::string_view text) {
  return value_from_json(text).value();
}

// Every entry of `store` as "key => outcome" lines.
std::string describe(const RecordingStore& store) {
  std::string text;
  for (const auto& [key, outcome] : store.entries()) {
    text += key + " => " + outcome_text(outcome) + "\n";
  }
  return text;
}

RecordingStore sample_store() {
  RecordingStore store;
  // The body mixes an escaped quote and newline with the integer 1 and the float 2.0, so a round
  // trip has to keep both the escapes and the difference between the number types.
  store.insert("GET api/users/1",
               HttpOutcome::ok(json(R"({"name":"Ann \"A\"\n","tags":["a",1,2.0,null,true]})")));
  store.insert("GET api/users/9",
               HttpOutcome::err(ErrorValue{"NotFound", 404, "not found", std::nullopt}));
  store.insert("POST api/orders?b=2",
               HttpOutcome::err(ErrorValue{"RateLimit", 429, "slow", json(R"({"wait":5})")}));
  // The empty braces leave both optionals unset: no status and no payload, where the 404 above
  // lacks only the payload and the 429 has both.
  store.insert("GET api/down", HttpOutcome::err(ErrorValue{"Timeout", {}, "timed out", {}}));
  // This is 2^64 - 1, above the signed 64-bit maximum of 9223372036854775807 and with more digits
  // than a double can hold exactly.
  store.insert("GET api/big", HttpOutcome::ok(json("18446744073709551615")));
  store.insert("GET api/page",
               HttpOutcome::ok(json("[1]"), 203, {{"etag", "\"v1\""}, {"link", "<next>"}}));
  return store;
}

TEST(RecordingsFileTest, SavedTextIsSortedIndentedAndVersioned) {
  RecordingStore store;
  // Inserted b before a, with z before a inside the body, so the expected text can only come from
  // sorting at both levels and not from insertion order.
  store.insert("GET api/b", HttpOutcome::ok(json(R"({"z":1,"a":[]})")));
  store.insert("GET api/a", HttpOutcome::err(ErrorValue{"NotFound", 404, "gone", std::nullopt}));
  // Compared byte for byte, including the final newline and the empty list kept on one line. An
  // unset payload and a plain 200 write no member at all, and the version comes last only because
  // "entries" sorts before "quarn_recordings".
  EXPECT_EQ(recordings_to_json(store),
            "{\n"
            "  \"entries\": {\n"
            "    \"GET api/a\": {\n"
            "      \"err\": {\n"
            "        \"kind\": \"NotFound\",\n"
            "        \"message\": \"gone\",\n"
            "        \"status\": 404\n"
            "      }\n"
            "    },\n"
            "    \"GET api/b\": {\n"
            "      \"ok\": {\n"
            "        \"a\": [],\n"
            "        \"z\": 1\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"quarn_recordings\": 1\n"
            "}\n");
}

TEST(RecordingsFileTest, EveryOutcomeShapeSurvivesARoundTrip) {
  RecordingStore store = sample_store();
  const std::string text = recordings_to_json(store);
  Result<std::shared_ptr<RecordingStore>> loaded = recordings_from_json(text);
  ASSERT_TRUE(loaded.ok()) << loaded.failure().message;
  EXPECT_EQ(describe(*loaded.value()), describe(store));
  // Saving what was loaded gives the same bytes, so re-recording never churns the file.
  EXPECT_EQ(recordings_to_json(*loaded.value()), text);
  // A float that happens to be whole stays a float.
  const std::optional<HttpOutcome> user = loaded.value()->lookup("GET api/users/1");
  ASSERT_TRUE(user.has_value());
  // The pointer is reached through the outcome held in `user`, which therefore stays a named local
  // until the checks are done.
  const Value* tags = user->body()->as<Value::Map>()->find("tags");
  // Item 2 is the 2.0 of ["a",1,2.0,null,true]; its type is asked for directly instead of being
  // inferred from printed text.
  EXPECT_TRUE(tags->as<Value::List>()->items[2].is<Value::Float>());
}

TEST(RecordingsFileTest, ResponseStatusAndHeadersAreKeptBesideTheBody) {
  RecordingStore store;
  // The status is 201 because a plain 200 is left out of the saved text, as the exact-text test
  // above shows.
  store.insert("GET api/p", HttpOutcome::ok(json("1"), 201, {{"link", "<n>"}}));
  const std::string text = recordings_to_json(store);
  // The searched text runs from "headers" through "ok" to "status", so it fixes the order of the
  // members as well as their indentation.
  EXPECT_NE(text.find("\"headers\": {\n        \"link\": \"<n>\"\n      },\n      \"ok\": 1,\n"
                      "      \"status\": 201\n"),
            std::string::npos)
      << text;
  // Entries written before responses kept their status and headers load as a plain 200.
  Result<std::shared_ptr<RecordingStore>> old =
      recordings_from_json(R"({"quarn_recordings": 1, "entries": {"GET a/": {"ok": [1]}}})");
  ASSERT_TRUE(old.ok()) << old.failure().message;
  EXPECT_EQ(describe(*old.value()), "GET a/ => ok [1]\n");
}

// One row of the table below. The name only labels a failing row, and the message is matched as a
// substring, so a row may quote just the part it cares about.
struct CorruptCase {
  const char* name;
  const char* text;
  const char* message;  // expected inside the failure message
};

TEST(RecordingsFileTest, CorruptOrForeignDocumentsAreClearFailures) {
  // Rows move from the outside in: text that is not JSON, documents without the marker, wrong
  // versions, bad "entries", then single bad entries. A new row should hold one fault, so that its
  // message can come from one check only. The status limits differ by outcome: 404 is refused
  // beside "ok", while an error's status has to fit 16 bits, where 70000 would silently become
  // 4464 if it were merely narrowed.
  const CorruptCase kCases[] = {
      {"empty", "", "invalid JSON"},
      {"truncated", "{\"quarn_recordings\": 1, \"entries\": {", "invalid JSON"},
      {"foreign_object", "{\"name\": \"package\"}", "not a quarn recordings file"},
      {"array", "[1, 2]", "not a quarn recordings file"},
      {"newer_version", "{\"quarn_recordings\": 2, \"entries\": {}}",
       "unsupported recordings version 2"},
      {"version_text", "{\"quarn_recordings\": \"1\", \"entries\": {}}",
       "unsupported recordings version a string"},
      {"no_entries", "{\"quarn_recordings\": 1}", "\"entries\" must be an object"},
      {"entries_list", "{\"quarn_recordings\": 1, \"entries\": []}",
       "\"entries\" must be an object"},
      {"unknown_top", "{\"quarn_recordings\": 1, \"entries\": {}, \"x\": 1}",
       "unknown member \"x\""},
      {"both_ok_and_err",
       "{\"quarn_recordings\": 1, \"entries\": {\"GET a/\": {\"ok\": 1, \"err\": {}}}}",
       "entry `GET a/`: expected an object with exactly one member"},
      {"status_not_success",
       "{\"quarn_recordings\": 1, \"entries\": {\"GET a/\": {\"ok\": 1, \"status\": 404}}}",
       "\"status\" must be a success status from 200 to 299"},
      {"header_not_text",
       "{\"quarn_recordings\": 1, \"entries\": {\"GET a/\": {\"ok\": 1, \"headers\": "
       "{\"etag\": 1}}}}",
       "header \"etag\" must be a string"},
      {"unknown_ok_member",
       "{\"quarn_recordings\": 1, \"entries\": {\"GET a/\": {\"ok\": 1, \"x\": 1}}}",
       "unknown member \"x\""},
      {"bare_value", "{\"quarn_recordings\": 1, \"entries\": {\"GET a/\": 5}}",
       "entry `GET a/`: expected an object"},
      {"err_not_object", "{\"quarn_recordings\": 1, \"entries\": {\"GET a/\": {\"err\": 5}}}",
       "\"err\" must be an object, found a number"},
      {"kind_missing",
       "{\"quarn_recordings\": 1, \"entries\": {\"GET a/\": {\"err\": {\"message\": \"m\"}}}}",
       "\"kind\" must be a string"},
      {"status_out_of_range",
       "{\"quarn_recordings\": 1, \"entries\": {\"GET a/\": {\"err\": "
       "{\"kind\": \"k\", \"message\": \"m\", \"status\": 70000}}}}",
       "\"status\" must be an HTTP status code or null"},
      {"status_text",
       "{\"quarn_recordings\": 1, \"entries\": {\"GET a/\": {\"err\": "
       "{\"kind\": \"k\", \"message\": \"m\", \"status\": \"404\"}}}}",
       "\"status\" must be an HTTP status code or null"},
      {"unknown_err_member",
       "{\"quarn_recordings\": 1, \"entries\": {\"GET a/\": {\"err\": "
       "{\"kind\": \"k\", \"message\": \"m\", \"code\": 1}}}}",
       "entry `GET a/`: unknown member \"code\""},
  };
  for (const CorruptCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<std::shared_ptr<RecordingStore>> loaded = recordings_from_json(c.text);
    // A fatal assertion leaves the whole test, so one row that loads unexpectedly keeps the rows
    // after it from running.
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.failure().message.find(c.message), std::string::npos)
        << loaded.failure().message;
  }
}

TEST(RecordingsFileTest, FilesAreSavedAndLoadedByPath) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("quarn_recordings_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "cassette.json").string();

  // A cassette that does not exist yet is empty when recording, an error when replaying.
  Result<std::shared_ptr<RecordingStore>> fresh = load_recordings_file(path, true);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh.value()->size(), 0u);
  Result<std::shared_ptr<RecordingStore>> missing = load_recordings_file(path, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.failure().message.find(path), std::string::npos);

  RecordingStore store = sample_store();
  ASSERT_TRUE(save_recordings_file(path, store).ok());
  // Every name in the folder is looked at, since the test does not rely on knowing what the
  // temporary file is called.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();  // none left behind
  }
  Result<std::shared_ptr<RecordingStore>> loaded = load_recordings_file(path, false);
  ASSERT_TRUE(loaded.ok()) << loaded.failure().message;
  EXPECT_EQ(describe(*loaded.value()), describe(store));

  // A damaged file names itself and what is wrong with it.
  std::ofstream(path, std::ios::trunc) << "{\"quarn_recordings\": 1, \"entries\": 3}";
  // Passing true here shows that the allowance covers a missing file only. A file that exists but
  // cannot be understood still fails instead of counting as an empty cassette.
  Result<std::shared_ptr<RecordingStore>> damaged = load_recordings_file(path, true);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.failure().message,
            "bad recordings file `" + path +
                "`: \"entries\" must be an object mapping request keys to outcomes");

  // The folder "no" was never created, so there is nowhere to write, and the failure has to name
  // the path.
  Result<bool> unwritable = save_recordings_file((folder / "no" / "such.json").string(), store);
  ASSERT_FALSE(unwritable.ok());
  EXPECT_NE(unwritable.failure().message.find("no/such.json"), std::string::npos);
  std::filesystem::remove_all(folder);
}

// A folder of its own for one test, removed afterwards.
struct TemporaryFolder {
  explicit TemporaryFolder(const std::string& name)
      : path(std::filesystem::temp_directory_path() /
             ("quarn_" + name + "_" + std::to_string(::getpid()))) {
    // Clears whatever an earlier process with the same id may have left, because
    // create_directories accepts an existing folder with its contents.
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  // Also runs when a fatal assertion returns early from the test, so the tests using this type
  // need no cleanup of their own.
  ~TemporaryFolder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// `levels` nested arrays around 1.
Value nested(std::size_t levels) {
  // Builds from the inside out, one array per pass: 0 levels give 1, and 2 levels give [[1]].
  Value value = Value::Int{1};
  for (std::size_t i = 0; i < levels; ++i) {
    value = make_list({std::move(value)});
  }
  return value;
}

TEST(RecordingsFileTest, EveryBodyThatRecordsReadsBack) {
  RecordingStore store;
  // The document adds levels around a body: the root, "entries" and the entry itself, plus "err"
  // for a payload. With the limit at 128, this body sits in text 131 levels deep and the payload
  // below in 132, so a reader applying the body limit to the whole text would refuse both.
  store.insert("GET a/deep", HttpOutcome::ok(nested(kMaxJsonNesting)));
  store.insert("GET a/payload",
               HttpOutcome::err(ErrorValue{"Error", 500, "m", nested(kMaxJsonNesting)}));
  Result<std::shared_ptr<RecordingStore>> loaded = recordings_from_json(recordings_to_json(store));
  ASSERT_TRUE(loaded.ok()) << loaded.failure().message;
  EXPECT_EQ(describe(*loaded.value()), describe(store));

  // The limit for bodies themselves stays.
  RecordingStore deeper;
  // With 129 levels the text is still produced; the refusal comes on reading and names the entry.
  deeper.insert("GET a/deeper", HttpOutcome::ok(nested(kMaxJsonNesting + 1)));
  Result<std::shared_ptr<RecordingStore>> refused =
      recordings_from_json(recordings_to_json(deeper));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().message,
            "entry `GET a/deeper`: the body nests deeper than 128 levels");
}

TEST(RecordingsFileTest, SavingMergesWithWhatIsOnDisk) {
  TemporaryFolder folder("recordings_merge");
  const std::string path = (folder.path / "c.json").string();
  RecordingStore first;
  first.insert("GET a/1", HttpOutcome::ok(Value::Int{1}));
  first.insert("GET a/2", HttpOutcome::ok(Value::Int{2}));
  ASSERT_TRUE(save_recordings_file(path, first).ok());
  RecordingStore second;
  // The key present in both stores must take the newer value, 20, while "GET a/1", which this
  // store never held, must survive the second save.
  second.insert("GET a/2", HttpOutcome::ok(Value::Int{20}));
  second.insert("GET a/3", HttpOutcome::ok(Value::Int{3}));
  ASSERT_TRUE(save_recordings_file(path, second).ok());
  Result<std::shared_ptr<RecordingStore>> loaded = load_recordings_file(path, false);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(describe(*loaded.value()), "GET a/1 => ok 1\nGET a/2 => ok 20\nGET a/3 => ok 3\n");
}

TEST(RecordingsFileTest, ConcurrentRecordersLoseNothing) {
  TemporaryFolder folder("recordings_concurrent");
  const std::string path = (folder.path / "c.json").string();
  constexpr int kRounds = 40;
  // Each save carries a store with a single new key, so earlier rounds last only if reading,
  // merging and writing happen as one step with respect to the other thread. If both threads read
  // the same state before either wrote, one key would be lost and the total would fall below 2 *
  // 40 = 80.
  auto recorder = [&](const std::string& name) {
    for (int round = 0; round < kRounds; ++round) {
      RecordingStore store;
      store.insert("GET " + name + "/" + std::to_string(round), HttpOutcome::ok(Value::Int{round}));
      // A fatal assertion returns from the lambda only, so a failing recorder ends early and its
      // thread can still be joined.
      ASSERT_TRUE(save_recordings_file(path, store).ok());
    }
  };
  std::thread a(recorder, "a");
  std::thread b(recorder, "b");
  // Both joins come before the load: the threads use `path` from this stack frame, and the count
  // is final only once they have ended.
  a.join();
  b.join();
  Result<std::shared_ptr<RecordingStore>> loaded = load_recordings_file(path, false);
  ASSERT_TRUE(loaded.ok()) << loaded.failure().message;
  EXPECT_EQ(loaded.value()->size(), 2u * kRounds);
}

TEST(RecordingsFileTest, SymbolicLinksAreNeverFollowed) {
  TemporaryFolder folder("recordings_links");
  const std::filesystem::path victim = folder.path / "victim.txt";
  // The unnamed stream closes at the end of this statement, so the text is in the file before any
  // link points to it.
  std::ofstream(victim) << "precious";
  RecordingStore store;
  store.insert("GET a/1", HttpOutcome::ok(Value::Int{1}));

  // A link where the cassette should be is refused, and its target stays as it was.
  const std::string linked = (folder.path / "linked.json").string();
  std::filesystem::create_symlink(victim, linked);
  Result<bool> refused = save_recordings_file(linked, store);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.failure().message.find("symbolic link"), std::string::npos);

  // So is a link at the lock file.
  const std::string locked = (folder.path / "locked.json").string();
  // Nothing exists at locked.json itself, so only the link at the lock name can cause this
  // failure.
  std::filesystem::create_symlink(victim, locked + ".lock");
  EXPECT_FALSE(save_recordings_file(locked, store).ok());

  // The old fixed temporary name is no trap any more.
  const std::string plain = (folder.path / "plain.json").string();
  std::filesystem::create_symlink(victim, plain + ".tmp");
  ASSERT_TRUE(save_recordings_file(plain, store).ok());
  // symlink_status looks at the path itself. Asking is_regular_file about the path directly would
  // follow a link and accept one that leads to the victim.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(plain)));

  // Read after all three saves, so one comparison covers each route by which the target could have
  // been overwritten.
  std::ifstream read_back(victim);
  std::string text((std::istreambuf_iterator<char>(read_back)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "precious");
}

TEST(RecordingsFileTest, ADirectoryOrAFifoIsAPlainFailureForReplayAndRecording) {
  TemporaryFolder folder("recordings_kinds");
  const std::string fifo = (folder.path / "cassette.fifo").string();
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so code
  // that simply opened the path would hang instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = folder.path.string();
  RecordingStore store;
  store.insert("GET a/1", HttpOutcome::ok(Value::Int{1}));

  Result<std::shared_ptr<RecordingStore>> replayed = load_recordings_file(fifo, true);
  ASSERT_FALSE(replayed.ok());
  EXPECT_EQ(replayed.failure().message,
            "cannot read recordings `" + fifo + "`: not a regular file");
  Result<std::shared_ptr<RecordingStore>> from_folder = load_recordings_file(directory, false);
  ASSERT_FALSE(from_folder.ok());
  EXPECT_EQ(from_folder.failure().message,
            "cannot read recordings `" + directory + "`: Is a directory");
  Result<bool> recorded = save_recordings_file(fifo, store);
  ASSERT_FALSE(recorded.ok());
  // The message speaks of reading although this is a save, because saving first reads what is on
  // disk in order to merge with it.
  EXPECT_EQ(recorded.failure().message,
            "cannot read recordings `" + fifo + "`: not a regular file");
}

}  // namespace
}  // namespace quarn::runtime
