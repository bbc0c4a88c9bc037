// The executor through whole runs: values and return rules, flow calls and their depth limit,
// statement-level matches with `retry`, assertions, waves of concurrent fetches joined in order,
// and the run set-up's choice among same-named declarations.
#include "runtime/eval/executor.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "run_support.h"
#include "runtime/eval/fetch_step.h"
#include "syntax/printer.h"

namespace quarn::runtime {
namespace {

using test::describe_outcome;
using test::http_error;
using test::run_program;
using test::RunOptions;
using test::ScriptedTransport;

// A record chain `{ next: { next: ... null } }` of `depth` records.
std::string chain(int depth) {
  // The text grows from the inside out, each pass wrapping what is already there: depth 0 gives
  // `null`, depth 2 gives `{ next: { next: null } }`.
  std::string text = "null";
  for (int i = 0; i < depth; ++i) {
    text = "{ next: " + text + " }";
  }
  return text;
}

// A flow that calls itself once per record of the chain it is given, plus once for the end.
std::string descend(int depth) {
  // A chain of `depth` records makes `depth` + 1 nested calls: with one record, the outer call
  // matches `Some(n)` and passes `n.next`, which is null, to a second call that matches `None`.
  // The inner call is the last expression of its arm block, so "bottom" travels back out through
  // every level.
  return "flow down(node: Int) { match node { None => \"bottom\", Some(n) => { down(n.next) } } }\n"
         "down(" +
         chain(depth) + ")";
}

// One script and the text its outcome must be described by: `nothing`, `value ...` or `fail ...`.
// `source` is a std::string because the depth rows build their script at run time.
struct Case {
  const char* name;
  std::string source;
  const char* expected;
};

TEST(Executor, RunsBlocksWithoutRequests) {
  // The depth rows pin both sides of the limit: kMaxFlowDepth - 1 records make exactly
  // kMaxFlowDepth calls and pass, and one more record fails. The expected messages spell out 200,
  // so a change of the constant must be carried into them. In the mutual recursion row `a` makes
  // the odd calls and `b` the even ones, so the refused 201st call is one of `a`.
  const Case cases[] = {
      {"declarations only give nothing", "type T { a: Int }\nflow f() { return 1 }", "nothing"},
      {"lets and logs give nothing", "let x = 1\nlog x", "nothing"},
      {"the last expression statement is the result", "let x = 2\nx * 3\nlet y = 1", "value 6"},
      {"return ends the script", "return 1\nlog \"never\"\n2", "value 1"},
      {"return without a value gives null", "let x = 1\nreturn", "value null"},
      {"a flow call's value", "flow f(n: Int) { return n + 1 }\nf(1)", "value 2"},
      {"a flow call binds with ->", "flow f(n: Int) { n * 2 }\nf(4) -> d\nreturn d + 1", "value 9"},
      {"a flow without a result gives null", "flow f() { let a = 1 }\nf()", "value null"},
      {"a flow called inside a let is not run", "flow f(n: Int) { return n }\nlet x = f(1)\nx",
       "value null"},
      {"surplus arguments are dropped", "flow f(a: Int) { return a }\nf(1, 2, 3)", "value 1"},
      {"a missing argument leaves the parameter unbound",
       "flow f(a: Int, b: Int) { return b }\nf(1)", "fail undefined variable `b`"},
      {"a flow does not see the caller's variables",
       "let secret_word = 1\nflow f() { return secret_word }\nf()",
       "fail undefined variable `secret_word`"},
      {"flows call flows",
       "flow inner(n: Int) { return n + 1 }\nflow outer(n: Int) { inner(n * 10) }\nouter(4)",
       "value 41"},
      {"a flow's failure is the caller's", "flow f() { assert 1 == 2 }\nf()\nreturn 3",
       "fail assertion failed: 1 == 2 (left: 1, right: 2)"},
      {"an argument failure fails the call", "flow f(a: Int) { return a }\nf(nope)",
       "fail undefined variable `nope`"},
      {"an assertion is quoted in printer form", "assert ( (1+2) )   ==4",
       "fail assertion failed: 1 + 2 == 4 (left: 3, right: 4)"},
      {"a true assertion passes", "assert 1 < 2\nreturn \"ok\"", "value \"ok\""},
      {"a match binds its pattern into the block",
       "let x = 5\nmatch x { v => v * 2 } -> doubled\nreturn [v, doubled]", "value [5,10]"},
      {"a match is the last value", "let x = 5\nmatch x { None => 0, Some(v) => v + 1 }",
       "value 6"},
      {"an arm block's lets stay visible",
       "let x = 1\nmatch x { v => { let inner = v + 1\n log inner } }\nreturn inner", "value 2"},
      {"return in an arm block ends only the arm",
       "let x = 1\nmatch x { v => { return 7 } } -> m\nreturn m + 1", "value 8"},
      {"an arm block without a value gives null",
       "let x = 1\nmatch x { v => { let y = 2\n log y } }", "value null"},
      {"no arm applies", "let x = 1\nmatch x { None => 0 }", "fail no match arm applied"},
      {"an evaluation failure ends the run", "let x = 1\nlog x.a + zz\nreturn 1",
       "fail undefined variable `zz`"},
      {"a retry without a request re-evaluates and yields the scrutinee",
       "let r = { a: 1 }\nmatch r.a { n => retry }", "value 1"},
      {"flows nest up to the limit", descend(static_cast<int>(kMaxFlowDepth) - 1),
       "value \"bottom\""},
      {"one call deeper fails", descend(static_cast<int>(kMaxFlowDepth)),
       "fail flow `down` nested deeper than 200 calls"},
      {"endless self-calls fail", "flow f(n: Int) { f(n + 1) }\nf(0)",
       "fail flow `f` nested deeper than 200 calls"},
      {"mutual recursion fails", "flow a() { b() }\nflow b() { a() }\na()",
       "fail flow `a` nested deeper than 200 calls"},
  };
  // A mismatch is recorded under the row's name and the loop goes on, so one run shows all the
  // rows that fail.
  for (const Case& c : cases) {
    EXPECT_EQ(run_program(c.source), c.expected) << c.name;
  }
}

// Runs `body` on a thread whose whole native stack is `stack_bytes`.
void run_on_small_stack(std::size_t stack_bytes, void (*body)(void*), void* argument) {
  // A pthread start routine takes a single pointer, so the function and its argument travel
  // together. The struct lives in this frame, which stays valid because the join below comes
  // before the return.
  struct Call {
    void (*body)(void*);
    void* argument;
  } call{body, argument};
  pthread_attr_t attributes;
  // The fatal assertions need a function returning void, and they leave only this helper. The
  // calling test carries on to its own check of the outcome.
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, stack_bytes), 0);
  pthread_t thread;
  // The lambda captures nothing, so it converts to the plain function pointer that pthread_create
  // expects.
  auto start = [](void* raw) -> void* {
    auto* c = static_cast<Call*>(raw);
    c->body(c->argument);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, start, &call), 0);
  // The join also makes what the thread wrote visible to the caller, which reads its results
  // without any lock.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

TEST(Executor, NestedFlowCallsUseNoNativeStack) {
  // Blocks, steps and flow calls are coroutine frames on the heap that hand control on through
  // the event loop, so the depth limit is reached on a stack far too small for 200 nested
  // native calls of them.
  struct Job {
    // Compiling and run set-up happen here, on the test's ordinary stack, so the small stack has
    // to carry only the event loop and the run itself.
    std::shared_ptr<const RunContext> context;
    std::string outcome;
  } job{prepare_run(test::compile_or_fail("flow f(n: Int) { f(n + 1) }\nf(0)"), RunMode{})};
  // 256 KiB shared among 200 nested calls would leave about 1,300 bytes for all the native frames
  // of one flow call.
  run_on_small_stack(
      256 * 1024,
      [](void* raw) {
        // The job arrives through the void pointer because a capturing lambda could not be passed
        // as `body`. The loop is created on this thread, so both it and the run it drives use the
        // small stack.
        auto* job = static_cast<Job*>(raw);
        EventLoop loop;
        job->outcome = describe_outcome(loop.run_until_complete(run_main(job->context)));
      },
      &job);
  EXPECT_EQ(job.outcome, "fail flow `f` nested deeper than 200 calls");
}

constexpr std::string_view kApi = "endpoint api { base: \"http://api.test\" }\n";

// Gives every branch of a transport callback the same type, so those lambdas need no written
// return type.
ScriptedTransport::Reply reply_after(int millis, HttpOutcome outcome) {
  return {std::move(outcome), std::chrono::milliseconds(millis)};
}

TEST(Executor, SpawnsEveryFetchOfAWaveBeforeJoiningAndBindsInOrder) {
  // The first request takes longer, so completions arrive out of order; bindings do not.
  auto transport = std::make_shared<ScriptedTransport>([](const std::string& request) {
    // The 25 ms gap between the two delays is what makes `/fast` finish first although it was sent
    // second.
    if (request == "api GET /slow") {
      return reply_after(30, HttpOutcome::ok(make_string("slow")));
    }
    return reply_after(5, HttpOutcome::ok(make_string("fast")));
  });
  std::string source =
      std::string(kApi) + "fetch api /slow -> a\nfetch api /fast -> b\nreturn [a, b]";
  // With no mocked endpoint named in the options, the fetches of `api` reach the transport.
  EXPECT_EQ(run_program(source, {{}, {}, transport}), "value [\"slow\",\"fast\"]");
  // Both sends stand before the first completion, which shows the wave is started whole. The
  // completions are reversed, while the result above keeps the order of the statements.
  EXPECT_EQ(transport->events,
            (std::vector<std::string>{"send api GET /slow", "send api GET /fast",
                                      "done api GET /fast", "done api GET /slow"}));
}

TEST(Executor, ReportsTheFirstFailureOfAWaveInWaveOrder) {
  auto transport = std::make_shared<ScriptedTransport>([](const std::string& request) {
    // `/b` fails after 1 ms and `/a` only after 30 ms, yet the failure of `/a` is reported, since
    // results are looked at in wave order and not by arrival. Neither binding is annotated as
    // `Result`, so an error response ends the run.
    if (request == "api GET /a") {
      return reply_after(30, http_error("NotFound", 404));
    }
    return reply_after(1, http_error("ServerError", 500));
  });
  std::string source = std::string(kApi) + "fetch api /a -> a\nfetch api /b -> b\nreturn [a, b]";
  EXPECT_EQ(run_program(source, {{}, {}, transport}),
            "fail request to `api/a` failed: NotFound (404) \u2014 annotate the binding as "
            "`Result<...>` to handle it");
}

TEST(Executor, ReportsAFetchTaskThatEndedByAnExceptionAsAnInternalFailure) {
  auto transport =
      std::make_shared<ScriptedTransport>([](const std::string&) -> ScriptedTransport::Reply {
        // A body that only throws would have its return type deduced as void, hence the explicit
        // `Reply` on this lambda. The exception must come back as a failed outcome carrying its
        // text, not escape from the run.
        throw std::runtime_error("transport exploded");
      });
  std::string source = std::string(kApi) + "fetch api /a -> a\nreturn a";
  EXPECT_EQ(run_program(source, {{}, {}, transport}),
            "fail internal task failure: transport exploded");
}

TEST(Executor, AbandonsTheRestOfAWaveWhenAFetchFails) {
  // The first fetch fails at once; the second is still sleeping and is discarded at shutdown
  // without ever completing.
  auto transport = std::make_shared<ScriptedTransport>([](const std::string& request) {
    if (request == "api GET /a") {
      return reply_after(1, http_error("NotFound", 404));
    }
    return reply_after(60000, HttpOutcome::ok(Value()));
  });
  std::string source = std::string(kApi) + "fetch api /a -> a\nfetch api /b -> b\nreturn [a, b]";
  auto started = std::chrono::steady_clock::now();
  // The first 27 characters are enough to show which request failed; the whole message is compared
  // in the wave order test.
  EXPECT_EQ(run_program(source, {{}, {}, transport}).substr(0, 27), "fail request to `api/a` fai");
  // Waiting for `/b` would take its full 60 seconds, so the wide bound of 5 seconds still tells
  // the two behaviours apart on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // `/b` was sent, as part of the same wave, but has no `done` event.
  EXPECT_EQ(transport->events,
            (std::vector<std::string>{"send api GET /a", "send api GET /b", "done api GET /a"}));
}

TEST(Executor, FetchesOfALaterWaveSeeEarlierBindings) {
  auto transport = std::make_shared<ScriptedTransport>([](const std::string& request) {
    // `a.id` is 7, so `n` becomes 8 and the second path `/second/8`. That request cannot be built
    // until the first response is bound.
    if (request == "api GET /first") {
      return reply_after(0, HttpOutcome::ok(Value::Map::from_entries({{"id", Value::Int{7}}})));
    }
    // Echoing the request as the response lets the script's own result show which path was asked
    // for.
    return reply_after(0, HttpOutcome::ok(make_string(request)));
  });
  std::string source = std::string(kApi) +
                       "fetch api /first -> a\nlet n = a.id + 1\n"
                       "fetch api /second/{n} -> b\nreturn b";
  EXPECT_EQ(run_program(source, {{}, {}, transport}), "value \"api GET /second/8\"");
}

// A transport whose every answer is a 503 until `failures` answers have been given.
std::shared_ptr<ScriptedTransport> failing_then_ok(int failures) {
  // The counter is held through a pointer because a lambda that is not mutable cannot change its
  // own captured copies, and so that copies of the callback would count together.
  auto count = std::make_shared<int>(0);
  return std::make_shared<ScriptedTransport>([count, failures](const std::string&) {
    ++*count;
    if (*count <= failures) {
      return reply_after(0, http_error("ServiceUnavailable", 503));
    }
    // A success carries the number of the answer: with two failures the third request yields 3.
    return reply_after(0, HttpOutcome::ok(Value::Int{*count}));
  });
}

std::string retry_source(std::string_view wait) {
  // The `Result` annotation turns a 503 into an `Err` value that the match can see; without it the
  // first error would end the run. `wait` is pasted in as script text, so it may be a duration
  // such as `20ms` or a bare number such as `-5`.
  return std::string(kApi) +
         "fetch api /flaky -> r: Result<Int, ServiceUnavailable>\n"
         "match r { Ok(v) => v, Err(e) => wait(" +
         std::string(wait) + ") then retry }";
}

TEST(Executor, RetryRepeatsTheScrutineesFetchFiveTimesAtMost) {
  using std::chrono::milliseconds;
  // `requests` counts the first fetch as well as the repeats. `at_least` is the sum of the waits,
  // and `below` leaves room for a slow machine.
  struct RetryCase {
    const char* name;
    int failures;
    const char* wait;
    const char* expected;
    std::size_t requests;
    milliseconds at_least;
    milliseconds below;
  };
  // Two failures mean three requests with two waits of 20 ms, so at least 40 ms. Endless failures
  // mean 1 + 5 = 6 requests and 5 waits of 10 ms, so at least 50 ms. The 10 s wait is cut to 2 s
  // and occurs once, since the second request succeeds.
  const RetryCase cases[] = {
      {"succeeds on the third request", 2, "20ms", "value 3", 3, milliseconds(40),
       milliseconds(1500)},
      {"gives up after five more requests with the last response", 100, "10ms",
       "value Err(ServiceUnavailable 503 failed)", 6, milliseconds(50), milliseconds(1500)},
      {"a negative wait does not sleep", 100, "-5", "value Err(ServiceUnavailable 503 failed)", 6,
       milliseconds(0), milliseconds(1000)},
      {"a wait is capped at two seconds", 1, "10s", "value 2", 2, milliseconds(2000),
       milliseconds(4000)},
  };
  for (const RetryCase& c : cases) {
    auto transport = failing_then_ok(c.failures);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_program(retry_source(c.wait), {{}, {}, transport}), c.expected) << c.name;
    auto elapsed = std::chrono::steady_clock::now() - started;
    // Each request logs one `send` and one `done` event.
    EXPECT_EQ(transport->events.size(), 2 * c.requests) << c.name;
    EXPECT_GE(elapsed, c.at_least) << c.name;
    EXPECT_LT(elapsed, c.below) << c.name;
  }
}

TEST(Executor, RetryRepeatsTheFetchThatBoundTheScrutinee) {
  // Two fetches bind `r`; the retry repeats the later one, whose response `r` holds.
  auto transport = std::make_shared<ScriptedTransport>([](const std::string& request) {
    // The error carries the request text, so the final `Err` value names the path that was
    // repeated.
    return reply_after(0, http_error("NotFound", 404, request));
  });
  std::string source = std::string(kApi) +
                       "fetch api /one -> r: Result<Int, NotFound>\n"
                       "log r\n"
                       "fetch api /two -> r: Result<Int, NotFound>\n"
                       "match r { Ok(v) => v, Err(e) => retry }";
  EXPECT_EQ(run_program(source, {{}, {}, transport}), "value Err(NotFound 404 api GET /two)");
  std::vector<std::string> expected = {"send api GET /one", "done api GET /one"};
  // Six rounds are the original fetch of `/two` and its five repeats. `/one` appears just once,
  // before them, and is not repeated.
  for (int i = 0; i < 6; ++i) {
    expected.push_back("send api GET /two");
    expected.push_back("done api GET /two");
  }
  EXPECT_EQ(transport->events, expected);
}

TEST(Executor, RetryFailsWithTheRepeatedFetchsFailure) {
  auto count = std::make_shared<int>(0);
  auto transport = std::make_shared<ScriptedTransport>([count](const std::string&) {
    // The first answer succeeds and the repeat gets a 404. The arm asks for a retry even though
    // the value is good, and as `r` is not annotated the repeat's error ends the run instead of
    // becoming a new scrutinee.
    return reply_after(
        0, ++*count == 1 ? HttpOutcome::ok(Value::Int{1}) : http_error("NotFound", 404));
  });
  std::string source = std::string(kApi) + "fetch api /x -> r\nmatch r { v => retry }";
  EXPECT_EQ(run_program(source, {{}, {}, transport}),
            "fail request to `api/x` failed: NotFound (404) \u2014 annotate the binding as "
            "`Result<...>` to handle it");
}

TEST(Executor, TheLaterOfTwoSameNamedDeclarationsRuns) {
  std::string source =
      "endpoint api { base: \"http://first.test\" }\n"
      "endpoint api { base: \"http://second.test\" }\n"
      "mock api { GET /x -> 1 }\nmock api { GET /x -> 2 }\n"
      "fetch api /x -> r\nreturn r";
  // Only the base address of the endpoint matters here, so the other arguments stay unnamed and
  // the answer is null.
  struct BaseRecorder : LiveTransport {
    std::string base;
    Task<HttpOutcome> send(const EndpointSettings& endpoint, std::string, std::string,
                           std::vector<std::pair<std::string, std::string>>,
                           std::optional<std::string>,
                           std::vector<std::pair<std::string, std::string>>) override {
      base = endpoint.config.base;
      co_return HttpOutcome::ok(Value());
    }
  };
  auto recorder = std::make_shared<BaseRecorder>();
  // The live run checks which endpoint declaration is used; the mocked run further down checks the
  // same for the mock declarations and needs no transport.
  EXPECT_EQ(run_program(source, {{}, {}, recorder}), "value null");
  EXPECT_EQ(recorder->base, "http://second.test");
  EXPECT_EQ(run_program(source, {{"api"}, {}, nullptr}), "value 2");
}

TEST(Executor, RunsEveryOperationKindOfAResolvedPlan) {
  // The values run as follows: `r` and `v` are 41, `inc(v)` binds 42 to `w`, the match binds `n`
  // to 42, and the call inside its arm gives 43 for `m`. The bare `v` does not become the result,
  // because the later `return` gives 42.
  std::string source =
      "endpoint api { base: \"http://a.test\" }\n"
      "mock api { GET /x -> 41 }\n"
      "flow inc(n: Int) { return n + 1 }\n"
      "fetch api /x -> r\n"
      "let v = r\n"
      "log v\n"
      "assert v == 41\n"
      "v\n"
      "inc(v) -> w\n"
      "match w { n => { inc(n) -> m\nassert m == 43 } }\n"
      "return w\n";
  EXPECT_EQ(run_program(source, {{"api"}, {}, nullptr}), "value 42");
}

TEST(Executor, ARunWithoutTransportFailsLiveFetchesClearly) {
  // The binding is annotated as `Result` on purpose: the missing transport must still fail the run
  // and not turn into an `Err` value.
  std::string source = std::string(kApi) + "fetch api /x -> r: Result<Int, NotFound>\nreturn r";
  EXPECT_EQ(run_program(source), std::string("fail ") + kNoLiveTransportMessage);
}

TEST(Executor, AFanOutBuildsEachElementsRequestOnceAndSendsEachDistinctGetOnce) {
  // `fetch` is only the middle statement of the script; the endpoint and the final `return r` are
  // added in the loop. `sent` lists the expected requests in sending order.
  struct Row {
    const char* name;
    std::string fetch;
    const char* outcome;
    std::vector<std::string> sent;
  };
  // In the first row elements 0 and 2 build the same request, so four elements cause three sends
  // but still give four results in element order; a different header alone makes a request
  // distinct. In the last row elements 1 and 3 are both bad and index 1 is reported, while the two
  // `a` elements share one request that is still sent.
  const Row rows[] = {
      {"identical GETs share one request, built from path, parameters and headers",
       "fetch api /u/{i.a} params { q: i.b } headers { h: i.c } for i in "
       "[{a: 1, b: 2, c: 3}, {a: 1, b: 2, c: 4}, {a: 1, b: 2, c: 3}, {a: 1, b: 5, c: 3}] -> r",
       "value [\"api GET /u/1?q=2 [h: 3]\",\"api GET /u/1?q=2 [h: 4]\","
       "\"api GET /u/1?q=2 [h: 3]\",\"api GET /u/1?q=5 [h: 3]\"]",
       {"api GET /u/1?q=2 [h: 3]", "api GET /u/1?q=2 [h: 4]", "api GET /u/1?q=5 [h: 3]"}},
      {"other methods send every request",
       "fetch POST api /u body { n: i } for i in [1, 1] -> r",
       "value [\"api POST /u {\\\"n\\\":1}\",\"api POST /u {\\\"n\\\":1}\"]",
       {"api POST /u {\"n\":1}", "api POST /u {\"n\":1}"}},
      {"an element whose request cannot be built fails in its turn, naming its index",
       "fetch api /u/{i} for i in [\"a\", \"..\", \"a\", \"..\"] -> r",
       "fail element 1 of the fan-out `for i in [\"a\", \"..\", \"a\", \"..\"]` failed: "
       "path parameter value `..` would change the request path",
       {"api GET /u/a"}},
  };
  for (const Row& row : rows) {
    // Both expectations below then name the row when they fail.
    SCOPED_TRACE(row.name);
    auto transport = std::make_shared<ScriptedTransport>([](const std::string& request) {
      return reply_after(0, HttpOutcome::ok(make_string(request)));
    });
    EXPECT_EQ(run_program(std::string(kApi) + row.fetch + "\nreturn r", {{}, {}, transport}),
              row.outcome);
    std::vector<std::string> sent;
    // Completions are left out, so the comparison covers just which requests went out and in what
    // order. The 5 skipped characters are the prefix `send `.
    for (const std::string& event : transport->events) {
      if (event.starts_with("send ")) {
        sent.push_back(event.substr(5));
      }
    }
    EXPECT_EQ(sent, row.sent);
  }
}

// A block run with fewer variables than its plan binds stands for a lowering fault: the run
// stops there (an assertion, or an exception where assertions are off) instead of dropping the
// binding and reading the variable as unbound later.
TEST(ExecutorDeathTest, ABindingPastTheBlocksVariablesStopsTheRun) {
  // `let x = 1` makes the main block bind a variable, which the run below is given no room for.
  std::shared_ptr<const RunContext> context =
      prepare_run(test::compile_or_fail("let x = 1\nx + 1"), RunMode{});
  // Everything the run changes is created inside the lambda, so the same body serves as the
  // throwing expression and as the statement that a death test executes in a child process.
  auto run = [&context] {
    BlockVariables too_few;
    EventLoop loop;
    // Calling run_block directly lets the test hand over its own, too small, set of variables.
    loop.run_until_complete(run_block(context, *context->main, too_few, context->mocked_endpoints));
  };
#ifdef NDEBUG
  // With NDEBUG defined `assert` expands to nothing, so the exception is what stops the run in
  // such builds.
  EXPECT_THROW(run(), std::out_of_range);
#else
  // The text is matched against what the dying process prints to stderr, so rewording the
  // assertion in the executor means changing it here too.
  EXPECT_DEATH(run(), "a bound slot lies within its block's variables");
#endif
}

}  // namespace
}  // namespace quarn::runtime
