// Request keys, the recording store and the record and replay operations of the run modes.
#include "runtime/record/recording.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "outcome_text.h"

namespace quarn::runtime {
namespace {

using test::outcome_text;
using Params = std::vector<std::pair<std::string, std::string>>;

// The parts of one request and the exact key they must give. The service name is the same in all
// cases and is passed by the test.
struct KeyCase {
  const char* name;
  const char* method;
  const char* path;
  Params params;
  const char* expected;
};

// A key is the method, a space, the service name and the path, then `?` and the parameters if
// there are any. Recording and replay find each other only through this text, so any change to its
// form makes existing recordings unreachable.
TEST(RecordingTest, RequestKeys) {
  // Parameters sort by name and then by value, and duplicates stay, so tags b, a, b give
  // tag=a&tag=b&tag=b. Bytes compare as unsigned: \xc3 is 195 and comes after z, 122, but as a
  // signed char it would be negative and come first.
  const KeyCase kCases[] = {
      {"no_params", "GET", "/users/42", {}, "GET api/users/42"},
      {"sorted_by_name",
       "GET",
       "/users/42",
       {{"page", "2"}, {"limit", "10"}},
       "GET api/users/42?limit=10&page=2"},
      {"order_of_source_irrelevant", "GET", "/x", {{"a", "2"}, {"b", "1"}}, "GET api/x?a=2&b=1"},
      {"same_name_sorted_by_value",
       "GET",
       "/x",
       {{"tag", "b"}, {"tag", "a"}, {"tag", "b"}},
       "GET api/x?tag=a&tag=b&tag=b"},
      {"prefix_name_first", "GET", "/x", {{"ab", "1"}, {"a", "2"}}, "GET api/x?a=2&ab=1"},
      {"prefix_value_first", "GET", "/x", {{"k", "ab"}, {"k", "a"}}, "GET api/x?k=a&k=ab"},
      {"bytes_unsigned", "GET", "/x", {{"\xc3\xa9", "1"}, {"z", "2"}}, "GET api/x?z=2&\xc3\xa9=1"},
      {"no_encoding", "GET", "/x", {{"q", "a b&c=d"}}, "GET api/x?q=a b&c=d"},
      {"empty_value", "GET", "/x", {{"k", ""}}, "GET api/x?k="},
      {"root_path", "DELETE", "/", {}, "DELETE api/"},
      {"encoded_path_kept", "PUT", "/a%2Fb", {}, "PUT api/a%2Fb"},
      {"method_as_given", "post", "/orders", {}, "post api/orders"},
  };
  for (const KeyCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request_key(c.method, "api", c.path, c.params), c.expected);
  }
}

// The status is left at its default of 200, which outcome_text does not print.
HttpOutcome ok_outcome(Value body) {
  return HttpOutcome::ok(std::move(body));
}

HttpOutcome not_found() {
  return HttpOutcome::err(ErrorValue{"NotFound", 404, "HTTP 404", std::nullopt});
}

// Unlike not_found, this carries a payload, so the tests can see that the store keeps it.
HttpOutcome rate_limited() {
  return HttpOutcome::err(ErrorValue{"RateLimit", 429, "HTTP 429", Value(Value::Int{1000})});
}

// Follows the store's own iteration order without sorting, so comparing the result also checks
// that order.
std::vector<std::string> entry_texts(const RecordingStore& store) {
  std::vector<std::string> texts;
  for (const auto& [key, outcome] : store.entries()) {
    texts.push_back(key + " => " + outcome_text(outcome));
  }
  return texts;
}

TEST(RecordingTest, StoreKeepsOneOutcomePerKeyInKeyOrder) {
  RecordingStore store;
  store.insert("GET api/b", ok_outcome(make_string("first")));
  store.insert("GET api/a", not_found());
  // The same key again: this outcome replaces "first", so four inserts leave three entries.
  store.insert("GET api/b", ok_outcome(make_string("second")));
  store.insert("DELETE api/c", rate_limited());
  EXPECT_EQ(store.size(), 3u);
  // The extra parentheses keep the commas inside the braces from being read as separators of macro
  // arguments.
  EXPECT_EQ(entry_texts(store), (std::vector<std::string>{
                                    "DELETE api/c => err RateLimit 429 HTTP 429 payload 1000",
                                    "GET api/a => err NotFound 404 HTTP 404",
                                    "GET api/b => ok \"second\"",
                                }));
  // Lookup needs the whole key; a prefix of stored keys finds nothing.
  EXPECT_FALSE(store.lookup("GET api/"));

  // A copied store has entries of its own, so the insert below must not show in the original.
  RecordingStore copy = store;
  copy.insert("GET api/a", ok_outcome(Value::Null{}));
  EXPECT_EQ(outcome_text(*store.lookup("GET api/a")), "err NotFound 404 HTTP 404");
  EXPECT_EQ(outcome_text(*copy.lookup("GET api/a")), "ok null");
}

TEST(RecordingTest, RecordThenReplay) {
  auto store = std::make_shared<RecordingStore>();
  // The mode shares the store with the test, which can therefore look at what was recorded.
  RunMode record{RunMode::Record{store}};
  std::string users = request_key("GET", "api", "/users", {{"page", "1"}});
  std::string missing = request_key("GET", "api", "/users/7", {});
  record_outcome(record, users, ok_outcome(make_list({Value::Int{1}, make_string("two")})));
  record_outcome(record, missing, not_found());

  // Neither live nor replay runs store anything.
  record_outcome(RunMode{RunMode::Live{}}, "GET api/live", not_found());
  // This replay mode holds the very store being counted, so a size still at 2 shows that nothing
  // was written to it.
  record_outcome(RunMode{RunMode::Replay{store}}, "GET api/replayed", not_found());
  EXPECT_EQ(store->size(), 2u);

  RunMode replay{RunMode::Replay{store}};
  // Refers to the store shared with the recording mode above, so it sees both recorded outcomes.
  const RecordingStore& recorded = *std::get<RunMode::Replay>(replay.node).store;
  // The key is spelled out here instead of reusing `users`, which also checks the text the outcome
  // was stored under.
  std::optional<HttpOutcome> hit = replay_outcome(recorded, "GET api/users?page=1");
  ASSERT_TRUE(hit);
  EXPECT_EQ(outcome_text(*hit), R"(ok [1,"two"])");
  std::optional<HttpOutcome> error = replay_outcome(recorded, "GET api/users/7");
  ASSERT_TRUE(error);
  EXPECT_EQ(outcome_text(*error), "err NotFound 404 HTTP 404");

  // A replayed outcome is a copy: changing it leaves the recording as it was.
  std::get<HttpOutcome::Ok>(hit->node).body = Value::Null{};
  EXPECT_EQ(outcome_text(*replay_outcome(recorded, users)), R"(ok [1,"two"])");

  // Same path, other page: parameters are part of the key, so this request has no recording.
  std::string absent = request_key("GET", "api", "/users", {{"page", "2"}});
  EXPECT_FALSE(replay_outcome(recorded, absent));
  EXPECT_EQ(missing_recording_message(absent),
            "no recorded response for `GET api/users?page=2` \u2014 capture it with `--record` "
            "first");
}

// Four threads write 500 keys each, of the form `GET api/<t>/<i>`. No two are equal, so a count
// below 2000 means a lost write.
TEST(RecordingTest, ConcurrentRecordingKeepsEveryOutcome) {
  auto store = std::make_shared<RecordingStore>();
  RunMode mode{RunMode::Record{store}};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads are running. mode can be
    // captured by reference, as it outlives the joins below.
    threads.emplace_back([&mode, t] {
      for (int i = 0; i < 500; ++i) {
        record_outcome(mode, "GET api/" + std::to_string(t) + "/" + std::to_string(i),
                       ok_outcome(Value::Int{i}));
      }
    });
  }
  // All writers must have ended before the store is read.
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(store->size(), 2000u);
  EXPECT_EQ(outcome_text(*store->lookup("GET api/3/499")), "ok 499");
}

TEST(RecordingTest, RedactionsReplaceSecretsInKeysBodiesAndMessages) {
  auto store = std::make_shared<RecordingStore>();
  Redactions redactions;
  redactions.add("TOKEN", "s3 cr/t");
  redactions.add("SHORT", "s3");  // a prefix of the other: the longest value wins
  // Set before anything is recorded, since the stored entries are expected to be redacted already.
  store->set_redactions(redactions);
  RunMode mode{RunMode::Record{store}};

  // The value appears percent-encoded in the path and raw in the parameter. Both forms must turn
  // into <TOKEN>.
  const std::string key = request_key("GET", "api", "/u/s3%20cr%2Ft", {{"key", "s3 cr/t"}});
  // Map keys are redacted as well as string values, while the number passes through unchanged.
  Value body = Value::Map::from_entries(
      {MapEntry{"s3 cr/t", make_string("is s3 cr/t and s3")}, MapEntry{"n", Value::Int{3}}});
  record_outcome(mode, key, HttpOutcome::ok(body));
  record_outcome(mode, "GET api/e",
                 HttpOutcome::err(ErrorValue{"Error", 500, "denied for s3 cr/t",
                                             make_list({make_string("s3")})}));

  std::string stored;
  for (const auto& [stored_key, outcome] : store->entries()) {
    stored += stored_key + " => " + outcome_text(outcome) + "\n";
  }
  // "is s3 cr/t and s3" becomes "is <TOKEN> and <SHORT>". If the shorter value were replaced
  // first, the text would read "<SHORT> cr/t" and part of the longer one would remain.
  EXPECT_EQ(stored,
            "GET api/e => err Error 500 denied for <TOKEN> payload [\"<SHORT>\"]\n"
            "GET api/u/<TOKEN>?key=<TOKEN> => "
            "ok {\"<TOKEN>\":\"is <TOKEN> and <SHORT>\",\"n\":3}\n");
  // Replay redacts the key it computes the same way, so the recording is found.
  std::optional<HttpOutcome> replayed = replay_outcome(*store, key);
  ASSERT_TRUE(replayed.has_value());
  // Replay returns the stored, redacted body; the original values are not put back.
  EXPECT_EQ(outcome_text(*replayed), "ok {\"<TOKEN>\":\"is <TOKEN> and <SHORT>\",\"n\":3}");
  // With no values added, text comes back unchanged.
  EXPECT_EQ(Redactions().apply(std::string_view("s3")), "s3");
}

}  // namespace
}  // namespace quarn::runtime
