// The fetch step through whole runs: where a response comes from (replay, mock, transport), how
// a request is built (path encoding, parameters, body), contracts on fetched bodies, pipelines,
// the Result flag, and the exact failure messages.
#include "runtime/eval/fetch_step.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "outcome_text.h"
#include "run_support.h"
#include "runtime/record/recording.h"

namespace quarn::runtime {
namespace {

using test::http_error;
using test::run_program;
using test::RunOptions;
using test::ScriptedTransport;

// Shared prelude for the scripts built by `program()`. The `mock api` block answers only when a
// test also names `api` in its mocked endpoints; tests that pass an empty set reach their
// transport with the same declarations. `other` is declared without a mock on purpose, `/young`
// returns an age of -1 to break the `where (>= 0)` rule of `User`, and `/gone` yields a failure
// instead of a body.
constexpr std::string_view kDeclarations = R"(
endpoint api { base: "http://api.test" }
endpoint other { base: "http://other.test" }
type User { name: String  age: Int where (>= 0) }
mock api {
  GET /users -> [{ name: "ann", age: 40 }, { name: "bob", age: 7 }, { name: "cy", age: 30 }]
  GET /users/{id} -> { name: id, age: 1 }
  GET /young -> { name: "kid", age: -1 }
  GET /gone -> NotFound
}
)";

// The prelude ends in a newline, so the script starts on a line of its own and needs no leading
// separator.
std::string program(std::string_view script) {
  return std::string(kDeclarations) + std::string(script);
}

// A transport that answers every request with its own request text (ScriptedTransport's form).
std::shared_ptr<ScriptedTransport> echo_transport() {
  // The request text comes back as the response body, so a script that returns its binding returns
  // the request that was built. As the expected strings below show, that text reads endpoint,
  // method, path with query, then the body, then the headers in brackets.
  return std::make_shared<ScriptedTransport>([](const std::string& request) {
    return ScriptedTransport::Reply{HttpOutcome::ok(make_string(request))};
  });
}

TEST(FetchStep, AnswersMockedEndpointsFromTheirMocks) {
  // `other` is listed although the prelude has no mock for it, so its fetches end in the "no mock
  // installed" 404 instead of going on to a transport.
  const MockedEndpoints mocked = {"api", "other"};
  struct Case {
    const char* name;
    const char* script;
    const char* expected;
  };
  // In the pipeline case `min` is 10, so bob (7) is dropped, the sort puts cy (30) before ann
  // (40), and `map` leaves the two names. The `.age > 100` case returns an empty list and still
  // passes `User[]`, because the contract looks at the three records received and not at what the
  // filter kept.
  const Case cases[] = {
      {"a mock's body", "fetch api /users/ann -> u\nreturn u",
       "value {\"age\":1,\"name\":\"ann\"}"},
      {"the pipeline applies to the body",
       "let min = 10\nfetch api /users | filter(.age > min) | sort(by: .age) | map(.name) -> n\n"
       "return n",
       "value [\"cy\",\"ann\"]"},
      {"the Result flag wraps a success, after the pipeline",
       "fetch api /users | count() -> n: Result<Int, NotFound>\nreturn n", "value Ok(3)"},
      {"a failed response ends the run", "fetch api /gone -> g\nreturn g",
       "fail request to `api/gone` failed: NotFound (404) \u2014 annotate the binding as "
       "`Result<...>` to handle it"},
      {"a failed response is an Err with the Result flag",
       "fetch api /gone | count() -> g: Result<Int, NotFound>\nreturn g",
       "value Err(NotFound 404 NotFound)"},
      {"an unrouted request is a 404", "fetch api /nowhere/7 -> g: Result<Int, NotFound>\nreturn g",
       "value Err(NotFound 404 no mock route for GET /nowhere/7)"},
      {"a mocked endpoint without a mock", "fetch other /x -> o: Result<Int, NotFound>\nreturn o",
       "value Err(NotFound 404 no mock installed for `other`)"},
      {"a mocked endpoint without a mock, no Result", "fetch other /users/7 -> o\nreturn o",
       "fail request to `other/users/7` failed: NotFound (404) \u2014 annotate the binding as "
       "`Result<...>` to handle it"},
      {"a contract violation ends the run", "fetch api /young -> u: User\nreturn u",
       "fail contract `User`: field `age` violates `value >= 0`"},
      {"a contract violation is an Err with the Result flag",
       "fetch api /young -> u: Result<User, NotFound>\nreturn u",
       "value Err(ContractViolation - contract `User`: field `age` violates `value >= 0`)"},
      {"contracts check the body before the pipeline",
       "fetch api /users | filter(.age > 100) -> us: User[]\nreturn us", "value []"},
      {"contracts see the body as received, not the pipeline's result",
       "fetch api /users | limit(1) -> u: User\nreturn u",
       "fail contract `User`: required field `age` is missing"},
      {"a mock answers a response binding with 200 and no headers",
       "fetch api /users/ann -> r: Response<User>\nreturn [r.status, r.headers, r.body.name]",
       "value [200,{},\"ann\"]"},
      {"a failing path expression sends nothing",
       "let x = \"a\"\nfetch api /users/{x - 1} -> u\nreturn u",
       "fail arithmetic requires numbers"},
  };
  for (const Case& c : cases) {
    // The options are the mocked endpoints, the run mode and the transport, in that order. With a
    // null transport, the expected answers have to come from the mocks or from a failure before
    // sending.
    EXPECT_EQ(run_program(program(c.script), {mocked, {}, nullptr}), c.expected) << c.name;
  }
}

TEST(FetchStep, BuildsTheRequestFromPathParametersAndBody) {
  struct Case {
    const char* name;
    const char* script;
    const char* request;
  };
  // A value put in through braces is encoded whole: in `a/b?c#d e%` the slash becomes %2F, the
  // question mark %3F, the hash %23, the space %20 and the percent sign %25, so it cannot add a
  // segment or start a query. Literal path text is treated differently: `%2F` is already an escape
  // and stays, while the percent sign of `%zz` has no hex digits after it and becomes %25.
  // Repeated parameters such as `q` are both kept, and a lower-case `post` is sent as POST.
  const Case cases[] = {
      {"an Int path value", "let id = 42\nfetch api /users/{id} -> r\nreturn r",
       "api GET /users/42"},
      {"a string path value is one encoded segment",
       "let id = \"a/b?c#d e%\"\nfetch api /users/{id} -> r\nreturn r",
       "api GET /users/a%2Fb%3Fc%23d%20e%25"},
      {"unreserved bytes stay, UTF-8 is encoded byte by byte",
       "let id = \"A-z.0_9~\u00e9\"\nfetch api /{id} -> r\nreturn r", "api GET /A-z.0_9~%C3%A9"},
      {"a list path value is its display text", "fetch api /{[1, \"x\"]} -> r\nreturn r",
       "api GET /%5B1%2C%22x%22%5D"},
      {"the root path", "fetch api / -> r\nreturn r", "api GET /"},
      {"parameters in source order, strings unquoted, lists displayed",
       "let tags = [\"a\", 2]\n"
       "fetch api /s params { q: \"x y\", n: 3, q: tags } -> r\nreturn r",
       "api GET /s?q=x y&n=3&q=[\"a\",2]"},
      {"a JSON body", "fetch POST api /users body { name: \"ann\", tags: [1, 2] } -> r\nreturn r",
       "api POST /users {\"name\":\"ann\",\"tags\":[1,2]}"},
      {"literal text as written, escapes kept, other bytes encoded",
       "fetch api /user-profiles/007/v1.2/a!*+;=:@&'~/%2F%zz/caf\u00e9/a$b<c -> r\nreturn r",
       "api GET /user-profiles/007/v1.2/a!*+;=:@&'~/%2F%25zz/caf%C3%A9/a%24b%3Cc"},
      {"parameters inside a segment",
       "let n = \"a b\"\nfetch api /files/{n}.json/v{2} -> r\nreturn r",
       "api GET /files/a%20b.json/v2"},
      {"headers in source order, after the body",
       "let t = \"tok\"\nfetch post api /x headers { \"X-Token\": t, Accept: \"a/b\", n: 1 } "
       "body 1 -> r\nreturn r",
       "api POST /x 1 [X-Token: tok, Accept: a/b, n: 1]"},
  };
  for (const Case& c : cases) {
    // No endpoint is mocked here, so the echo transport answers even though the prelude declares
    // `mock api`. The run prints a string result in its display form, so the expected request goes
    // through `display_value` too, which supplies the same quotes and escapes.
    EXPECT_EQ(run_program(program(c.script), {{}, {}, echo_transport()}),
              "value " + display_value(make_string(c.request)))
        << c.name;
  }
}

// A header value that could end the header line is refused before anything is sent, with a
// message that names the header but never shows its value.
TEST(FetchStep, RefusesHeaderValuesWithControlCharacters) {
  // One transport serves every run of this test, so its `events` list gathers whatever any of them
  // sends and a single check after the loop covers all four values.
  auto transport = echo_transport();
  // Each value is a script string literal with its quotes. The first two hold a backslash escape
  // that the script language turns into a newline or carriage return; the last two carry the raw
  // byte 0x7F or 0x01 in the source itself.
  for (const char* value : {"\"a\\nb\"", "\"a\\rInjected: 1\"", "\"del \x7f\"", "\"\x01\""}) {
    // The binding has the Result flag, yet the expected outcome is a failed run and not an `Err`:
    // the refusal is no response that a script can handle.
    std::string script = std::string("fetch api /x headers { \"X-Key\": ") + value +
                         " } -> r: Result<String, NetworkError>\nreturn r";
    EXPECT_EQ(run_program(program(script), {{}, {}, transport}),
              "fail refused to send the header `X-Key`: its value holds a control character")
        << value;
  }
  // This has to stand before the tab request below, which does reach the transport. A horizontal
  // tab is the control character that a header value may contain.
  EXPECT_TRUE(transport->events.empty());
  EXPECT_EQ(run_program(program("fetch api /x headers { a: \"tab\\tok\" } -> r\nreturn r"),
                        {{}, {}, transport}),
            "value \"api GET /x [a: tab\\tok]\"");
}

TEST(FetchStep, ShowsAMissingStatusAsADashAndTheCause) {
  // An error without a status, as when no response arrived, must still fill the place in
  // parentheses: `std::nullopt` is printed as `-`, followed by the cause given by the transport.
  auto transport = std::make_shared<ScriptedTransport>([](const std::string&) {
    return ScriptedTransport::Reply{http_error("Timeout", std::nullopt, "timed out")};
  });
  EXPECT_EQ(run_program(program("fetch api /users/7 -> u\nreturn u"), {{}, {}, transport}),
            "fail request to `api/users/7` failed: Timeout (-): timed out \u2014 annotate the "
            "binding as `Result<...>` to handle it");
}

TEST(FetchStep, BindsResponsesWithStatusHeadersAndTheBodyAfterThePipeline) {
  // Status 206 differs from the 200 that a mock reports, so the test shows that the transport's
  // own status reaches the binding. The body is handed over as text and has to be parsed before a
  // stage can run on it.
  auto transport = std::make_shared<ScriptedTransport>([](const std::string&) {
    return ScriptedTransport::Reply{
        HttpOutcome::ok_text("[3, 1, 2]", 206, {{"link", "<n>; rel=\"next\""}, {"vary", "a, b"}})};
  });
  struct Case {
    const char* script;
    const char* expected;
  };
  // The stages change only the `body` field: `reverse()` turns [3,1,2] into [2,1,3] and `count()`
  // makes it 3, while status and headers pass through. The type inside `Response<...>` is the
  // contract for the body, so plain numbers fail `User[]`.
  const Case cases[] = {
      {"fetch api /n | reverse() -> r: Response<Int[]>\nreturn r",
       "value {\"body\":[2,1,3],\"headers\":{\"link\":\"<n>; rel=\\\"next\\\"\","
       "\"vary\":\"a, b\"},\"status\":206}"},
      {"fetch api /n | count() -> r: Result<Response<Int>, E>\n"
       "match r {\n Ok(ok) => [ok.status, ok.body]\n Err(e) => e\n} -> x\nreturn x",
       "value [206,3]"},
      {"fetch api /n -> r: Response<User[]>\nreturn r",
       "fail contract `User`: required field `age` is missing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_program(program(c.script), {{}, {}, transport}), c.expected) << c.script;
  }
}

TEST(FetchStep, ReplaysRecordedOutcomesOnly) {
  // The keys inserted here must match the ones the fetch step derives from method, endpoint, path
  // and parameters. Parameter values are text in a key, so the script's `v: 1` finds the entry
  // stored with "1".
  auto store = std::make_shared<RecordingStore>();
  store->insert(request_key("GET", "api", "/users/7", {{"v", "1"}}),
                HttpOutcome::ok(make_string("recorded")));
  // A recorded failure is replayed as that failure, so the script's Result flag turns it into an
  // `Err` just as it would for a live response.
  store->insert(request_key("GET", "api", "/gone", {}), http_error("Gone", 410, "gone"));
  RunMode replay{RunMode::Replay{store}};
  auto transport = echo_transport();
  // Mocks and the transport would both answer; replay asks neither.
  const MockedEndpoints mocked = {"api"};
  EXPECT_EQ(run_program(program("fetch api /users/7 params { v: 1 } -> u\nreturn u"),
                        {mocked, replay, transport}),
            "value \"recorded\"");
  EXPECT_EQ(run_program(program("fetch api /gone -> g: Result<Int, Gone>\nreturn g"),
                        {mocked, replay, transport}),
            "value Err(Gone 410 gone)");
  // The mock has a route for `/users` and the echo transport answers anything, so only a replay
  // that refuses to fall back can end in this failure. The message spells the missing key with its
  // query, which tells the user which request to capture.
  EXPECT_EQ(run_program(program("fetch api /users params { v: 2 } -> u\nreturn u"),
                        {mocked, replay, transport}),
            "fail no recorded response for `GET api/users?v=2` \u2014 capture it with `--record` "
            "first");
  EXPECT_TRUE(transport->events.empty());
}

TEST(FetchStep, RecordsLiveOutcomesBeforeContractsAndPipelines) {
  auto store = std::make_shared<RecordingStore>();
  auto transport = std::make_shared<ScriptedTransport>([](const std::string& request) {
    // Only the exact request for `/young` with its parameter gets the record with age -1; every
    // other request is answered with a 404, which gives the recording one success and one failure.
    if (request == "api GET /young?x=1") {
      return ScriptedTransport::Reply{HttpOutcome::ok(
          Value::Map::from_entries({{"name", make_string("kid")}, {"age", Value::Int{-1}}}))};
    }
    return ScriptedTransport::Reply{http_error("NotFound", 404, "missing")};
  });
  std::string script =
      "fetch api /young params { x: 1 } -> u: Result<User, NotFound>\n"
      "fetch api /gone -> g: Result<Int, NotFound>\n"
      "match g { Ok(v) => v, Err(e) => 0 }\n"
      "return u";
  // The script sees a contract violation, but the entry checked below is still the plain body with
  // age -1. Recording after the contract would store the `Err` and lose the response.
  EXPECT_EQ(run_program(program(script), {{}, RunMode{RunMode::Record{store}}, transport}),
            "value Err(ContractViolation - contract `User`: field `age` violates `value >= 0`)");
  std::string entries;
  for (const auto& [key, outcome] : store->entries()) {
    entries += key + " => " +
               (outcome.is_ok() ? display_value(*outcome.body()) : outcome.error()->kind) + "\n";
  }
  // Entries come out in key order and not in the order of the fetches: `/gone` is requested second
  // but listed first.
  EXPECT_EQ(entries,
            "GET api/gone => NotFound\n"
            "GET api/young?x=1 => {\"age\":-1,\"name\":\"kid\"}\n");
}

TEST(FetchStep, RecordsStatusAndHeadersOnlyForResponseBindings) {
  auto store = std::make_shared<RecordingStore>();
  auto transport = std::make_shared<ScriptedTransport>([](const std::string&) {
    // Both requests get the same status and header, so a difference between the two entries can
    // come only from how the script binds them.
    return ScriptedTransport::Reply{HttpOutcome::ok_text("1", 201, {{"date", "today"}})};
  });
  std::string script =
      "fetch api /plain -> p\nfetch api /full -> f: Response<Int>\nreturn [p, f.status]";
  EXPECT_EQ(run_program(program(script), {{}, RunMode{RunMode::Record{store}}, transport}),
            "value [1,201]");
  std::string entries;
  for (const auto& [key, outcome] : store->entries()) {
    entries += key + " => " + test::outcome_text(outcome) + "\n";
  }
  // The entry for `/plain` holds the body alone, and the one for `/full` also has status 201 and
  // the `date` header.
  EXPECT_EQ(entries, "GET api/full => ok 1 status 201 date: today\nGET api/plain => ok 1\n");
  // Replayed, the response binding reads what was recorded.
  EXPECT_EQ(run_program(program(script), {{}, RunMode{RunMode::Replay{store}}, nullptr}),
            "value [1,201]");
}

// Runs `script` with every live request answered by `body`: as text the fetch step reads
// itself (`as_text`), or already read into a value.
std::string run_with_body(const std::string& script, const std::string& body, bool as_text) {
  // The lambda keeps a reference to `body`, which is valid because `run_program` finishes the run
  // before this function returns.
  auto transport = std::make_shared<ScriptedTransport>([&](const std::string&) {
    // `body_value` stands for the fully read form of the same text. Text that is not JSON becomes
    // one string value, which is why the broken bodies below can be compared in both forms.
    return ScriptedTransport::Reply{as_text ? HttpOutcome::ok_text(body)
                                            : HttpOutcome::ok(body_value(body))};
  });
  return run_program(program(script), {{}, {}, transport});
}

TEST(FetchStep, ReadsLiveBodiesThroughThePipelineAsTheyAreRead) {
  // Each body is answered once as text, which the fetch step reads element by element, and
  // once already read; both must come out the same.
  struct Case {
    std::string body;
    std::string script;
    const char* expected;
  };
  // A body that is not a list passes through the stages as a single element: the lone record with
  // age 3 is counted as 1, and `[1, 2, 3] x` becomes one string, which `x > 1` cannot compare with
  // a number. In the sort case the element 7 has no fields, so `.name` and `.x` read as null and
  // it lands last in descending order.
  const Case cases[] = {
      {R"([{"name":"a","age":5},{"name":"b","age":50}])",
       "fetch api /b | filter(.age > 10) | map(.name) -> n\nreturn n", R"(value ["b"])"},
      {R"([{"name":"a","age":5},{"name":"b","age":50}])",
       "fetch api /b | filter(.age > 1) | count() -> n: Result<Int, NotFound>\nreturn n",
       "value Ok(2)"},
      {R"([{"name":"a","age":5},{"name":"b","age":50}])",
       "fetch api /b | filter(.age > 1) | map(.name) -> us: User[]\nreturn us",
       R"(value ["a","b"])"},
      // A contract violation on a later element wins over a pipeline failure on an earlier one.
      {R"([{"name":5,"age":5},{"name":"b","age":-1}])",
       "fetch api /b | filter(.name > \"a\") -> us: User[]\nreturn us",
       "fail contract `User`: field `age` violates `value >= 0`"},
      {R"([{"name":5,"age":5},{"name":"b","age":-1}])",
       "fetch api /b | filter(.name > \"a\") -> us: Result<User[], NotFound>\nreturn us",
       "value Err(ContractViolation - contract `User`: field `age` violates `value >= 0`)"},
      {R"([{"name":5,"age":5},{"name":"b","age":1}])",
       "fetch api /b | filter(.name > \"a\") -> us: User[]\nreturn us",
       "fail values are not comparable"},
      // A body that breaks off is no JSON: the pipeline sees the text.
      {R"([{"name":"a","age":5},{"na)", "fetch api /b | map(x => x) -> v\nreturn v",
       R"(value ["[{\"name\":\"a\",\"age\":5},{\"na"])"},
      {"[1, 2, 3] x", "fetch api /b | filter(x => x > 1) -> v\nreturn v",
       "fail values are not comparable"},
      {R"({"name":"a","age":3})", "fetch api /b | filter(.age > 1) | count() -> n\nreturn n",
       "value 1"},
      // Records the filter drops are never built; the kept ones are whole.
      {R"([{"name":"a","age":5,"t":[1,{"u":null}]},{"name":"b","age":50,"t":{"v":[]}},{"age":20}])",
       "fetch api /b | filter(.age > 10) -> v\nreturn v",
       R"(value [{"age":50,"name":"b","t":{"v":[]}},{"age":20}])"},
      {R"([{"age":50},[1],"s",{"age":"x"}])", "fetch api /b | filter(.age > 10) -> v\nreturn v",
       "fail values are not comparable"},
      // No stage runs per element, but the records are still read with only what is read.
      {R"([{"name":"a","age":5,"x":[1]},{"name":"b","age":50},7])",
       "fetch api /b | sort(by: .age desc) | map([.name, .x]) -> v\nreturn v",
       R"(value [["b",null],["a",[1]],[null,null]])"},
      {R"([{"name":"a","age":5},{"name":"b","age":50}])",
       "fetch api /b | sort(by: .age desc) -> v\nreturn v",
       R"(value [{"age":50,"name":"b"},{"age":5,"name":"a"}])"},
      {R"([{"name":"a","age":5}])", "fetch api /b | limit(1) -> u: User\nreturn u",
       "fail contract `User`: required field `age` is missing"},
  };
  for (const Case& c : cases) {
    // The form already read runs first and acts as the reference; the text form then has to give
    // the same expected string, failures included.
    EXPECT_EQ(run_with_body(c.script, c.body, false), c.expected) << c.script;
    EXPECT_EQ(run_with_body(c.script, c.body, true), c.expected) << c.script;
  }
  // A recording keeps the body as a value.
  auto store = std::make_shared<RecordingStore>();
  auto transport = std::make_shared<ScriptedTransport>(
      [](const std::string&) { return ScriptedTransport::Reply{HttpOutcome::ok_text("[1,2,3]")}; });
  EXPECT_EQ(run_program(program("fetch api /b | filter(x => x > 1) -> v\nreturn v"),
                        {{}, RunMode{RunMode::Record{store}}, transport}),
            "value [2,3]");
  // An assertion that stops the test, because the next line reads the first entry. The run
  // returned [2,3], while the entry must keep all three elements.
  ASSERT_EQ(store->entries().size(), 1u);
  EXPECT_EQ(display_value(*store->entries()[0].second.body()), "[1,2,3]");
}

TEST(FetchStep, ReadsLargeBodiesTheSameWhileGivingTheirTextBack) {
  // Past a few megabytes the text is checked first and released as it is read.
  std::string records = "[";
  // The records come to about 5.09 million bytes: 20 fixed bytes for each of 200000 records, plus
  // the digits of the ages. The closing bracket is left off so that each case can add its own
  // ending.
  for (int i = 0; i < 200000; ++i) {
    records +=
        (i ? ",{\"name\":\"n\",\"age\":" : "{\"name\":\"n\",\"age\":") + std::to_string(i) + "}";
  }
  // Stops the test if the text no longer exceeds 4 MiB (4194304 bytes), since the cases would then
  // pass without exercising the handling of large bodies.
  ASSERT_GT(records.size(), std::size_t{4} << 20);
  struct Case {
    std::string body;
    // Null means that no result is written out, and the two ways of reading are only compared with
    // each other.
    const char* expected;
  };
  const std::string script =
      "fetch api /b | filter(.age > 199997) | map(.age) -> v: User[]\nreturn v";
  // The broken endings come after 200000 good records, so an error found at the very end must
  // still replace everything the pipeline has gathered by then. In the last case the filter would
  // drop the age of -1, but the contract covers the whole body and fails first.
  const Case cases[] = {
      {records + "]", "value [199998,199999]"},
      {records + "] x", nullptr},            // not JSON: the pipeline sees the text
      {records + ",\"\\udc00\"]", nullptr},  // refused by the reader at the very end
      {records + ",{\"age\":-1}]", "fail contract `User`: field `age` violates `value >= 0`"},
  };
  for (const Case& c : cases) {
    const std::string whole = run_with_body(script, c.body, false);
    if (c.expected) {
      EXPECT_EQ(whole, c.expected);
    }
    // On a mismatch only the last 20 bytes of the body are printed, which is where the cases
    // differ; the whole body would be megabytes.
    EXPECT_EQ(run_with_body(script, c.body, true), whole) << c.body.substr(c.body.size() - 20);
  }
  // Without a contract the records are read with only the fields the pipeline reads, or built
  // only once the filter keeps them.
  const std::string projected =
      "fetch api /b | filter(.age > 199997) | map([.age, .name]) -> v\nreturn v";
  // With no `map` stage the kept record is itself the result, so it must come out with all its
  // fields, including `name`, which the filter never reads.
  const std::string probed = "fetch api /b | filter(.age > 199998) -> v\nreturn v";
  EXPECT_EQ(run_with_body(projected, records + "]", true), R"(value [[199998,"n"],[199999,"n"]])");
  EXPECT_EQ(run_with_body(probed, records + "]", true), R"(value [{"age":199999,"name":"n"}])");
  for (const std::string& untyped : {projected, probed}) {
    // Each ending spoils the body in its own way: text after the list, a lone surrogate, a number
    // beyond the range of a double, and an age that the filter cannot compare with a number. The
    // outcome is not spelled out; the text form only has to match the form already read.
    for (const char* end : {"] x", ",\"\\udc00\"]", ",{\"age\":1e999}]", ",{\"age\":\"x\"}]"}) {
      EXPECT_EQ(run_with_body(untyped, records + end, true),
                run_with_body(untyped, records + end, false))
          << end;
    }
  }
}

TEST(FetchStep, FailsForAnEndpointNothingDeclares) {
  // The checker rejects such a fetch; a program whose declaration is gone shows the run-time
  // answer.
  analysis::CheckedProgram checked =
      test::compile_or_fail(program("fetch other /x -> o\nreturn o"));
  // The declaration is removed after the check has passed, because the same program without it
  // would not compile. `get_if` gives null for items of other kinds, so those stay, and so does
  // the endpoint `api`.
  std::erase_if(checked.program.items, [](const syntax::Item& item) {
    const auto* endpoint = std::get_if<syntax::EndpointDecl>(&item.node);
    return endpoint && endpoint->name == "other";
  });
  // The altered program cannot go through `run_program`, which takes source text, so the test
  // prepares the context and drives `run_main` on a loop of its own.
  std::shared_ptr<const RunContext> context =
      prepare_run(std::move(checked), RunMode{}, {}, echo_transport());
  EventLoop loop;
  EXPECT_EQ(test::describe_outcome(loop.run_until_complete(run_main(context))),
            "fail unknown endpoint `other`");
}

TEST(FetchStep, EncodesPathSegments) {
  // The explicit length of 3 is needed because the text starts with a NUL byte, which would
  // otherwise end it at length 0. Dots are unreserved, so `..` comes through unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"plain-Text_1.2~", "plain-Text_1.2~"},
      {"a/b?c", "a%2Fb%3Fc"},
      {"..", ".."},
      {std::string_view("\0\x7f\xff", 3), "%00%7F%FF"},
      {"{x}&=+", "%7Bx%7D%26%3D%2B"},
  };
  for (const auto& [text, encoded] : cases) {
    // Starting from "/" shows that the function appends and leaves earlier text alone; the empty
    // segment adds nothing.
    std::string out = "/";
    append_path_segment(out, text);
    EXPECT_EQ(out, "/" + std::string(encoded)) << text;
  }
}

}  // namespace
}  // namespace quarn::runtime
