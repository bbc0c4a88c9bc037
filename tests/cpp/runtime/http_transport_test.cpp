// The HTTP transport against real HTTP servers on loopback: endpoint settings from declarations,
// URL and query building, status classification, retries with their measured backoff, the
// response cache, credentials (also across redirects), timeouts, transport failures, content
// decoding, concurrency on the shared multi handle, and reuse of connections and curl handles
// across many requests of one client.
#include "runtime/net/http_transport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "analysis/endpoint_config.h"
#include "runtime/loopback_server.h"
#include "runtime/net/endpoint_config.h"
#include "runtime/net/event_loop.h"
#include "runtime/net/url_builder.h"
#include "syntax/parser.h"

namespace quarn::runtime {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using quarn::testing::LoopbackServer;
using quarn::testing::RecordedRequest;
using quarn::testing::ScriptedResponse;
using Clock = std::chrono::steady_clock;
using analysis::endpoint_config;

// The cast truncates to whole milliseconds, so a gap of 99.9 ms reads as 99. The lower bounds in
// the timing tests sit a few milliseconds under the nominal delay to leave room for that.
long ms_between(Clock::time_point from, Clock::time_point to) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// A server that answers every request with `response`.
LoopbackServer answering(ScriptedResponse response) {
  // The lambda captures the response by value because the script runs after this function has
  // returned and its parameter is gone.
  return LoopbackServer([response](const RecordedRequest&, std::size_t) { return response; });
}

// Sets the base alone and leaves the other settings at their defaults (no auth, no timeout, no
// cache lifetime, no retries), so a test changes just the setting it is about.
EndpointConfig endpoint_at(std::string base) {
  EndpointConfig config;
  config.base = std::move(base);
  return config;
}

// An aggregate, so tests can name the fields that differ from a plain `GET /` in designated
// initializers. A disengaged `body` stands for a request without one.
struct Call {
  std::string method = "GET";
  std::string path = "/";
  std::vector<QueryPair> params;
  std::optional<std::string> body;
};

HttpOutcome send(std::shared_ptr<const HttpClient> client, const EndpointConfig& endpoint,
                 Call call) {
  // The loop lives for this one exchange, while the client belongs to the caller. What the client
  // remembers between sends therefore has to outlive a loop; the cache test depends on it. `call`
  // stays alive until run_until_complete() returns, so the request can refer to its strings
  // throughout.
  EventLoop loop;
  return loop.run_until_complete(
      send_request(std::move(client), endpoint, call.method, call.path, call.params, call.body));
}

HttpOutcome send(const EndpointConfig& endpoint, Call call = {}) {
  // Builds a client for this one send. A test that needs something to carry over from one send to
  // the next, such as a cached body, must hold its own client and use the overload above.
  return send(build_client(), endpoint, std::move(call));
}

// Flattens an outcome to one line that the tables compare as text: `ok <value>`, or `err <kind>
// <status> <message>` with an optional payload. A 429 reads `err RateLimit 429 HTTP 429 payload
// 1000`, where `HTTP 429` is the message. A status of `-` means that the error carries none.
std::string show(const HttpOutcome& outcome) {
  if (const Value* value = outcome.body()) {
    return "ok " + display_value(*value);
  }
  // Dereferenced without a check: an outcome whose body() is null is taken to hold an error.
  const ErrorValue error = *outcome.error();
  std::string text = "err " + error.kind + " " +
                     (error.status ? std::to_string(*error.status) : std::string("-")) + " " +
                     error.message;
  if (error.payload) {
    text += " payload " + display_value(*error.payload);
  }
  return text;
}

// Unwraps the error of an outcome that is expected to have failed. On a success it records a test
// failure and returns an empty error, so the caller's own checks still run and no null pointer is
// dereferenced.
ErrorValue error_of(const HttpOutcome& outcome) {
  if (const ErrorValue* error = outcome.error()) {
    return *error;
  }
  ADD_FAILURE() << "expected an error, got " << show(outcome);
  return ErrorValue{};
}

// Sets an environment variable for the lifetime of the guard.
class ScopedEnv {
 public:
  // A null `value` removes the variable for the guard's lifetime, which lets a test state that it
  // is unset whatever the surrounding environment holds.
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (value) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  // Unsets the variable and does not bring back an earlier value, so guards belong on names that
  // only these tests use.
  ~ScopedEnv() { unsetenv(name_.c_str()); }

 private:
  std::string name_;
};

// A port on which nothing listens: bound once, then released.
int unused_port() {
  int port = 0;
  {
    // The script may be null because no request is sent to the probe. The inner block ends its
    // life before the port is returned, so a later connect to that port finds no listener.
    LoopbackServer probe(nullptr);
    port = probe.port();
  }
  return port;
}

// ---------------------------------------------------------------------------------------------
// Endpoint settings

std::string describe(const EndpointConfig& config) {
  // Renders the settings as the one line that the table below expects. The visitor must return the
  // same type for every scheme, hence the explicit std::string.
  std::string auth = std::visit(
      [](const auto& scheme) -> std::string {
        using Scheme = std::decay_t<decltype(scheme)>;
        // The schemes have different fields, so the choice is made at compile time: a branch for
        // another scheme is discarded instead of failing on a missing member. The final `else`
        // takes whatever is not listed, so a new scheme needs its own branch before it.
        if constexpr (std::is_same_v<Scheme, AuthScheme::None>) {
          return "none";
        } else if constexpr (std::is_same_v<Scheme, AuthScheme::Bearer>) {
          return "bearer " + scheme.env_var;
        } else if constexpr (std::is_same_v<Scheme, AuthScheme::Basic>) {
          return "basic " + scheme.user_var + " " + scheme.password_var;
        } else {
          return "header " + scheme.name + " " + scheme.env_var;
        }
      },
      config.auth.node);
  // A dash keeps an unset duration apart from one that is set to 0.
  auto optional = [](const std::optional<std::uint64_t>& ms) {
    return ms ? std::to_string(*ms) : std::string("-");
  };
  // Settings read from the environment and the size limit show only when they are set.
  auto text = [](const SettingText& parts) {
    std::string out;
    for (const SettingTextPart& part : parts) {
      out += part.env_var ? "$" + part.text : part.text;
    }
    return out;
  };
  std::string extra;
  if (!config.base_text.empty()) {
    extra += " base_text=" + text(config.base_text);
  }
  for (const EndpointHeader& header : config.headers) {
    extra += " header " + header.name + "=" + text(header.text);
  }
  // Compared with the default, so the rows need not spell it out. A declaration that sets exactly
  // the default value looks the same as one that sets nothing.
  if (config.max_body != kDefaultMaxBody) {
    extra += " max_body=" + std::to_string(config.max_body);
  }
  return "base=" + config.base + " auth=" + auth + " timeout=" + optional(config.timeout_ms) +
         " ttl=" + optional(config.cache_ttl_ms) + " retries=" + std::to_string(config.retries) +
         (config.exponential_backoff ? " doubling" : " constant") + extra;
}

// Many rows give a good entry followed by an odd one of the same key, to tell an entry that is
// ignored from one that resets the setting. `max_body: 1024 max_body: 0` keeps 1024 and a second
// `cache: redis(...)` keeps the ttl, whereas `timeout: 5s timeout: -5` and `cache: ttl(1s) cache:
// ttl()` end up with nothing set.
TEST(EndpointConfig, ReadsLiteralEntriesInSourceOrder) {
  struct Row {
    const char* name;
    const char* entries;
    const char* expected;
  };
  // The expected text lists the settings in the fixed order of describe(), whatever the order of
  // the entries. In the huge retry row the count is 2^32, one more than a 32-bit unsigned number
  // holds, and it stops at 4294967295 instead of wrapping to 0.
  const Row rows[] = {
      {"defaults", "trace: true", "base= auth=none timeout=- ttl=- retries=0 doubling"},
      {"base literal", R"(base: "https://x.test/api/")",
       "base=https://x.test/api/ auth=none timeout=- ttl=- retries=0 doubling"},
      {"interpolation contributes nothing", R"(base: "https://{host}/v1")",
       "base=https:///v1 auth=none timeout=- ttl=- retries=0 doubling"},
      {"base not a string keeps the earlier one", "base: \"a\" base: host",
       "base=a auth=none timeout=- ttl=- retries=0 doubling"},
      {"bearer", "auth: Bearer($TOKEN)",
       "base= auth=bearer TOKEN timeout=- ttl=- retries=0 doubling"},
      {"token", "auth: Token($T)", "base= auth=bearer T timeout=- ttl=- retries=0 doubling"},
      {"api key", "auth: ApiKey($KEY)",
       "base= auth=header X-Api-Key KEY timeout=- ttl=- retries=0 doubling"},
      {"bearer of a string sets none", "auth: Bearer($A) auth: Bearer(\"secret\")",
       "base= auth=none timeout=- ttl=- retries=0 doubling"},
      {"two values are no call", "auth: bearer $TOKEN",
       "base= auth=none timeout=- ttl=- retries=0 doubling"},
      {"basic needs two variables", "auth: Basic($U)",
       "base= auth=none timeout=- ttl=- retries=0 doubling"},
      {"basic", "auth: Basic($U, $P)", "base= auth=basic U P timeout=- ttl=- retries=0 doubling"},
      {"unknown scheme discards an earlier one", "auth: Bearer($T) auth: Basci($U, $P)",
       "base= auth=none timeout=- ttl=- retries=0 doubling"},
      {"base from a variable", "base: $API_BASE",
       "base= auth=none timeout=- ttl=- retries=0 doubling base_text=$API_BASE"},
      {"base interpolating a variable", R"(base: "https://{$HOST}/v2")",
       "base=https:///v2 auth=none timeout=- ttl=- retries=0 doubling base_text=https://$HOST/v2"},
      {"headers in source order, later entry replaces",
       R"(headers: { Old: "x" } headers: { Accept: "a", Key: $KEY, Bad: 1 })",
       "base= auth=none timeout=- ttl=- retries=0 doubling header Accept=a header Key=$KEY"},
      {"max_body", "max_body: 1024 max_body: 0",
       "base= auth=none timeout=- ttl=- retries=0 doubling max_body=1024"},
      {"timeout duration", "timeout: 2s", "base= auth=none timeout=2000 ttl=- retries=0 doubling"},
      {"timeout integer", "timeout: 250", "base= auth=none timeout=250 ttl=- retries=0 doubling"},
      {"negative timeout is no literal", "timeout: 5s timeout: -5",
       "base= auth=none timeout=- ttl=- retries=0 doubling"},
      {"ttl duration", "cache: ttl(60s)", "base= auth=none timeout=- ttl=60000 retries=0 doubling"},
      {"ttl integer", "cache: ttl(15)", "base= auth=none timeout=- ttl=15 retries=0 doubling"},
      {"ttl without argument", "cache: ttl(1s) cache: ttl()",
       "base= auth=none timeout=- ttl=- retries=0 doubling"},
      {"other cache kind changes nothing", "cache: ttl(1s) cache: redis(\"x\")",
       "base= auth=none timeout=- ttl=1000 retries=0 doubling"},
      {"retry count", "retry: 2", "base= auth=none timeout=- ttl=- retries=2 doubling"},
      {"constant backoff", "retry: 3 backoff(constant)",
       "base= auth=none timeout=- ttl=- retries=3 constant"},
      {"last backoff wins", "retry: 1 backoff(constant) backoff(linear)",
       "base= auth=none timeout=- ttl=- retries=1 doubling"},
      {"negative retry is no literal", "retry: -2",
       "base= auth=none timeout=- ttl=- retries=0 doubling"},
      {"huge retry saturates", "retry: 4294967296",
       "base= auth=none timeout=- ttl=- retries=4294967295 doubling"},
      {"keys are case-sensitive", "Timeout: 5s",
       "base= auth=none timeout=- ttl=- retries=0 doubling"},
  };
  for (const Row& row : rows) {
    std::string source = std::string("endpoint api {\n") + row.entries + "\n}\n";
    syntax::ParseResult parsed = syntax::parse(source);
    // Has to stop the test on a diagnostic: the next line relies on a first item that is an
    // endpoint declaration, and the row would otherwise test the parser's recovery rather than the
    // settings.
    ASSERT_TRUE(parsed.diagnostics.empty()) << row.name;
    // A reference into `parsed`, which must stay alive while the declaration is used. std::get
    // throws if the item is of another kind.
    const auto& decl = std::get<syntax::EndpointDecl>(parsed.program.items.at(0).node);
    EXPECT_EQ(describe(endpoint_config(decl)), row.expected) << row.name;
  }
}

// The settings of the endpoint declared with `entries`, completed from the environment.
Result<EndpointConfig> read_settings(const std::string& entries) {
  syntax::ParseResult parsed = syntax::parse("endpoint api {\n" + entries + "\n}\n");
  // EXPECT and not ASSERT, because the fatal macros return without a value and so do not compile
  // in a function that returns one.
  EXPECT_TRUE(parsed.diagnostics.empty()) << entries;
  const auto& decl = std::get<syntax::EndpointDecl>(parsed.program.items.at(0).node);
  // Runs both stages: endpoint_config() turns the declaration into settings that still name their
  // variables, then read_endpoint_environment() fills in the values. The second argument is the
  // endpoint's name as it appears in the failure messages.
  return read_endpoint_environment(endpoint_config(decl), "api");
}

// Covers a complete read first, then the failures. An unset variable fails the whole read and
// names both the variable and the setting that wanted it, instead of leaving an empty string in
// the URL or the header.
TEST(EndpointConfig, ReadsVariablesWhenTheRunStarts) {
  ScopedEnv host("QUARN_TEST_HOST", "h.test");
  ScopedEnv key("QUARN_TEST_KEY", "k1");
  // The carriage return and line feed would end the header line early and start a second header,
  // so the value has to be refused before it reaches a request.
  ScopedEnv broken("QUARN_TEST_BROKEN", "a\r\nX-Injected: 1");
  Result<EndpointConfig> read =
      read_settings(R"(base: "https://{$QUARN_TEST_HOST}/v2" headers: { Key: $QUARN_TEST_KEY })");
  // Fatal, since value() below is meaningful only when the read succeeded.
  ASSERT_TRUE(read.ok()) << read.failure().message;
  EXPECT_EQ(read.value().base, "https://h.test/v2");
  EXPECT_EQ(read.value().headers.at(0).value, "k1");

  struct Row {
    const char* entries;
    const char* failure;
  };
  const Row rows[] = {
      {"base: $QUARN_TEST_UNSET",
       "endpoint `api`: environment variable `QUARN_TEST_UNSET` of its `base` is not set"},
      {"headers: { Key: \"{$QUARN_TEST_UNSET}\" }",
       "endpoint `api`: environment variable `QUARN_TEST_UNSET` of its `headers` is not set"},
      {"headers: { Key: $QUARN_TEST_BROKEN }",
       "endpoint `api`: refused to send the header `Key`: its value holds a control character"},
  };
  for (const Row& row : rows) {
    Result<EndpointConfig> failed = read_settings(row.entries);
    ASSERT_FALSE(failed.ok()) << row.entries;
    EXPECT_EQ(failed.failure().message, row.failure);
  }
}

TEST(EndpointConfig, RequestHeadersReplaceEndpointHeadersOfTheSameName) {
  // The middle field holds the declared text of the header, which stays empty here; the merge is
  // checked on the value in the third field.
  std::vector<EndpointHeader> endpoint = {{"Accept", {}, "a/b"}, {"X-Trace", {}, "t"}};
  auto merged = merge_headers(endpoint, {{"accept", "c/d"}, {"X-Own", "o"}});
  ASSERT_TRUE(merged.ok());
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Names match without regard to case, so the request's `accept` displaces the endpoint's
  // `Accept` and keeps its own spelling. What is left of the endpoint's headers comes first, then
  // the request's headers in their order.
  EXPECT_EQ(merged.value(), (Headers{{"X-Trace", "t"}, {"accept", "c/d"}, {"X-Own", "o"}}));
  EXPECT_EQ(merge_headers(endpoint, {}).value(), (Headers{{"Accept", "a/b"}, {"X-Trace", "t"}}));

  // A lone line feed is enough for a refusal, and the expected message names the header without
  // repeating the value.
  auto injected = merge_headers(endpoint, {{"X-Own", "v\nX-Injected: 1"}});
  ASSERT_FALSE(injected.ok());
  EXPECT_EQ(injected.failure().message,
            "refused to send the header `X-Own`: its value holds a control character");
  // A header name cannot contain a space, so the name is checked as well as the value.
  EXPECT_FALSE(merge_headers(endpoint, {{"Bad Name", "v"}}).ok());
}

// ---------------------------------------------------------------------------------------------
// URLs, statuses, bodies, backoff: the pure parts

TEST(HttpTransportUrls, JoinsEncodesAndKeys) {
  EXPECT_EQ(join_base_and_path("http://h/api/", "/users"), "http://h/api/users");
  EXPECT_EQ(join_base_and_path("http://h///", "/x"), join_base_and_path("http://h/", "/x"));
  EXPECT_EQ(join_base_and_path("http://h", "/"), "http://h/");
  // Form encoding, not path encoding: a space becomes `+`, `*` stays as it is and `~` is escaped.
  // The é is encoded byte by byte from its UTF-8 form, giving `%C3%A9`.
  EXPECT_EQ(form_urlencode("a b&c=d/é*-._~"), "a+b%26c%3Dd%2F%C3%A9*-._%7E");
  std::vector<QueryPair> params{{"q", "a b"}, {"tag", "x&y"}};
  // The key uses the parameters as given, before encoding and in their order, while the request
  // URL below carries the encoded form.
  EXPECT_EQ(cache_key("http://h/s", params), "http://h/s|q=a b|tag=x&y");

  auto url = request_url("http://h/s", params);
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url.value(), "http://h/s?q=a+b&tag=x%26y");
  // A base that already has a query is extended with `&`; a second `?` would become part of the
  // value of `k`.
  auto appended = request_url("http://h/s?k=1", {{"a", "2"}});
  ASSERT_TRUE(appended.ok());
  EXPECT_EQ(appended.value(), "http://h/s?k=1&a=2");
  // A question mark with nothing after it is dropped when there are no parameters to add.
  auto emptied = request_url("http://h/s?", {});
  ASSERT_TRUE(emptied.ok());
  EXPECT_EQ(emptied.value(), "http://h/s");
  // Without a scheme there is no URL to request, and the result is a failure rather than a guess
  // at `http`.
  EXPECT_FALSE(request_url("api.example.com/users", {}).ok());
  EXPECT_FALSE(request_url("", {}).ok());
}

// The URL built without the parser must be the parser's text to the byte, whichever way the
// origin or the path is written; anything unusual takes the parser's way.
TEST(HttpTransportUrls, UnparsedUrlsAreTheParsersText) {
  const char* urls[] = {
      "http://h/s",
      "http://127.0.0.1:8080/r/1/2",
      "https://api.example.com/v2/users/42",
      "http://h/a-b._~!*+;=:@&'/,$()",
      "http://h/%41%2f%c3%A9",
      "http://h/a/./b",
      "http://h/a/../b",
      "http://h/a/%2e%2E/b",
      "http://h/.well-known/x",
      "http://h/a%zz",
      "http://h/a%4",
      "http://h/a b",
      "http://h/\xc3\xa9",
      "http://H.Example.COM/x",
      "HTTP://h/x",
      "http://h:80/x",
      "https://h:443/x",
      "http://h:08080/x",
      "http://[::1]:8080/x",
      "http://[0:0::1]/x",
      "http://user:pw@h/x",
      "http://h/x#frag",
      "http://h/x?k=1",
      "http://h/",
      "http://h",
      "http:///x",
      "ftp://h/x",
      "http://h:99999/x",
  };
  // Each URL is tried bare and with parameters, since the query is joined differently when the URL
  // has one already or ends in a fragment.
  const std::vector<std::vector<QueryPair>> queries{{}, {{"q", "a b"}, {"t", "x&y=/é"}}};
  for (int round = 0; round < 2; ++round) {  // the second round meets remembered origins
    for (const char* url : urls) {
      for (const std::vector<QueryPair>& params : queries) {
        Result<std::string> fast = request_url(url, params);
        // The reference: this call goes through the parser, and whatever it returns, text or
        // failure, is what request_url() has to return too.
        Result<std::string> parsed = parsed_request_url(url, params);
        // Fatal on a mismatch, because the branches below read the value or the failure of both
        // results after looking at `fast` alone.
        ASSERT_EQ(fast.ok(), parsed.ok()) << url;
        if (fast.ok()) {
          EXPECT_EQ(fast.value(), parsed.value()) << url;
        } else {
          // Failures must agree in their wording too, so a user cannot tell which way a bad URL
          // took.
          EXPECT_EQ(fast.failure().message, parsed.failure().message) << url;
        }
      }
    }
  }
}

// Probes both sides of the range edges (199 and 200, 299 and 300, 599 and 600) and the codes taken
// out of their range. 408 and 504 share the kind `Timeout`, although one is a client error and the
// other a server error by number.
TEST(HttpTransportStatus, ClassifiesByTable) {
  struct Row {
    std::uint16_t status;
    const char* expected;
  };
  const Row rows[] = {
      {200, "ok \"body\""},
      {204, "ok \"body\""},
      {299, "ok \"body\""},
      {100, "err HttpError 100 HTTP 100"},
      {199, "err HttpError 199 HTTP 199"},
      {300, "err HttpError 300 HTTP 300"},
      {302, "err HttpError 302 HTTP 302"},
      {304, "err NotModified 304 HTTP 304"},
      {400, "err BadRequest 400 HTTP 400"},
      {401, "err Unauthorized 401 HTTP 401"},
      {403, "err Forbidden 403 HTTP 403"},
      {404, "err NotFound 404 HTTP 404"},
      {408, "err Timeout 408 HTTP 408"},
      {409, "err Conflict 409 HTTP 409"},
      {418, "err HttpError 418 HTTP 418"},
      {429, "err RateLimit 429 HTTP 429"},  // the payload is added by send_request
      {500, "err ServerError 500 HTTP 500"},
      {503, "err ServerError 503 HTTP 503"},
      {504, "err Timeout 504 HTTP 504"},
      {599, "err ServerError 599 HTTP 599"},
      {600, "err HttpError 600 HTTP 600"},
  };
  for (const Row& row : rows) {
    // The same body is passed for all statuses. It shows up in the 2xx rows only; an error drops
    // it and carries just the status and the message.
    EXPECT_EQ(show(classify_status(row.status, make_string("body"))), row.expected) << row.status;
  }
}

TEST(HttpTransportBody, DecodesJsonOrKeepsText) {
  // Text that parses as JSON becomes a value, with surrounding white space allowed. Anything else
  // is kept whole as a string, which display_value() shows in quotes: the unfinished `[1,` comes
  // back as `"[1,"` and is no error.
  EXPECT_EQ(display_value(decode_body(" [1,2]\n")), "[1,2]");
  EXPECT_EQ(display_value(decode_body("{\"a\":{\"b\":null}}")), R"({"a":{"b":null}})");
  EXPECT_EQ(display_value(decode_body("hello")), "\"hello\"");
  EXPECT_EQ(display_value(decode_body("")), "\"\"");
  EXPECT_EQ(display_value(decode_body("[1,")), "\"[1,\"");
  // 129 levels of nesting is one more than the depth that must still decode to a list below. Here
  // the check is that the text survives unchanged.
  std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(value_to_text(decode_body(deep)), deep);
  std::string limit = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(decode_body(limit).is<Value::List>());
}

// The retry number `k` starts at 1. Doubling gives 100 * 2^(k-1) ms up to a ceiling of 2000: k = 5
// yields 1600, and k = 6 would yield 3200 and is held at 2000.
TEST(HttpTransportBackoff, FollowsTheSchedule) {
  std::vector<std::uint64_t> doubling;
  std::vector<std::uint64_t> constant;
  for (std::uint32_t k = 1; k <= 8; ++k) {
    doubling.push_back(backoff_delay_ms(k, true));
    constant.push_back(backoff_delay_ms(k, false));
  }
  EXPECT_EQ(doubling, (std::vector<std::uint64_t>{100, 200, 400, 800, 1600, 2000, 2000, 2000}));
  EXPECT_EQ(constant, std::vector<std::uint64_t>(8, 100));
  // A retry number far beyond the width of any integer shift must still give the ceiling, not a
  // wrapped or zero delay.
  EXPECT_EQ(backoff_delay_ms(4000000000U, true), 2000U);
}

// ---------------------------------------------------------------------------------------------
// Live exchanges

TEST(HttpTransportLive, MapsResponsesToOutcomes) {
  struct Row {
    ScriptedResponse response;
    const char* method;
    const char* expected;
  };
  // The HEAD row ends in an empty string although the server is scripted with a body. In the
  // invalid UTF-8 row the byte 0xFF is replaced by U+FFFD, whose UTF-8 form is EF BF BD. The
  // literals there are split because a hex escape would otherwise swallow the following `b` as
  // another digit.
  const Row rows[] = {
      {{200, "{\"id\":7,\"tags\":[\"a\"]}"}, "GET", R"(ok {"id":7,"tags":["a"]})"},
      {{201, "hello"}, "POST", "ok \"hello\""},
      {{204, ""}, "DELETE", "ok \"\""},
      {{200, "{\"ignored\":1}"}, "HEAD", "ok \"\""},
      {{200,
        "a\xFF"
        "b"},
       "GET",
       "ok \"a\xEF\xBF\xBD"
       "b\""},
      {{404, "{\"detail\":\"x\"}"}, "GET", "err NotFound 404 HTTP 404"},
      {{302, ""}, "GET", "err HttpError 302 HTTP 302"},  // no Location: nothing to follow
      {{418, ""}, "PUT", "err HttpError 418 HTTP 418"},
      {{600, ""}, "GET", "err HttpError 600 HTTP 600"},
      {{429, ""}, "GET", "err RateLimit 429 HTTP 429 payload 1000"},
      {{504, ""}, "GET", "err Timeout 504 HTTP 504"},
      {{503, ""}, "PATCH", "err ServerError 503 HTTP 503"},
  };
  for (const Row& row : rows) {
    LoopbackServer server = answering(row.response);
    HttpOutcome outcome = send(endpoint_at(server.base()), {.method = row.method, .path = "/r"});
    EXPECT_EQ(show(outcome), row.expected) << row.method << " " << row.response.status;
    // With a fresh server for the row, a count of one shows that nothing was retried or followed.
    // It is fatal because the next line indexes the list.
    ASSERT_EQ(server.requests().size(), 1U);
    EXPECT_EQ(server.requests()[0].method, row.method);
  }
}

TEST(HttpTransportLive, SendsUrlHeadersAndBodyAsBuilt) {
  LoopbackServer server = answering({200, "{}"});
  // The three trailing slashes and the leading slash of the path must meet as one slash in the
  // target.
  EndpointConfig endpoint = endpoint_at(server.base() + "/api///");
  HttpOutcome outcome = send(endpoint, {.method = "POST",
                                        .path = "/users/a%2Fb%3Fc",
                                        .params = {{"q", "a b"}, {"tag", "x&y"}, {"q", "é"}},
                                        .body = "{\"name\":\"Ann\"}"});
  EXPECT_EQ(show(outcome), "ok {}");
  ASSERT_EQ(server.requests().size(), 1U);
  // A copy, so the record stays as it was while the server goes on to receive the second request.
  const RecordedRequest seen = server.requests().at(0);
  // The escapes in the path arrive as written, neither decoded into separators nor escaped again.
  // Parameters are encoded at this point, keep their order, and the repeated `q` is sent twice.
  EXPECT_EQ(seen.target, "/api/users/a%2Fb%3Fc?q=a+b&tag=x%26y&q=%C3%A9");
  EXPECT_EQ(seen.header("User-Agent"), "quarn/0.1");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.body, "{\"name\":\"Ann\"}");
  EXPECT_EQ(seen.header("Authorization"), std::nullopt);
  // An `Expect` header would have the client wait for an interim response before it sends the
  // body.
  EXPECT_EQ(seen.header("Expect"), std::nullopt);
  // The fallback to an empty string turns a missing header into a failed check here rather than a
  // read of an empty optional.
  EXPECT_NE(seen.header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);

  // Without a body there is no Content-Type; the root path is "/".
  send(endpoint_at(server.base()), {.method = "GET", .path = "/"});
  ASSERT_EQ(server.requests().size(), 2U);
  EXPECT_EQ(server.requests()[1].target, "/");
  EXPECT_EQ(server.requests()[1].header("Content-Type"), std::nullopt);
  EXPECT_EQ(server.requests()[1].body, "");
}

TEST(HttpTransportLive, RetriesReadsWithMeasuredBackoff) {
  // The length of `delays` also states how many retries are expected: the server must see one
  // request more than there are gaps.
  struct Row {
    const char* name;
    const char* method;
    std::uint32_t retries;
    bool exponential;
    int status;
    std::vector<long> delays;  // expected gaps between attempts
    const char* expected;
  };
  // The HEAD row with three retries makes four requests. The POST and 404 rows also allow two
  // retries but must stop after the first attempt, one because of its method and the other because
  // of its status.
  const Row rows[] = {
      {"503 doubling", "GET", 2, true, 503, {100, 200}, "err ServerError 503 HTTP 503"},
      {"429 constant",
       "HEAD",
       3,
       false,
       429,
       {100, 100, 100},
       "err RateLimit 429 HTTP 429 payload 1000"},
      {"post is never retried", "POST", 2, true, 503, {}, "err ServerError 503 HTTP 503"},
      {"404 is not retried", "GET", 2, true, 404, {}, "err NotFound 404 HTTP 404"},
  };
  for (const Row& row : rows) {
    LoopbackServer server = answering({row.status, ""});
    EndpointConfig endpoint = endpoint_at(server.base());
    endpoint.retries = row.retries;
    endpoint.exponential_backoff = row.exponential;
    EXPECT_EQ(show(send(endpoint, {.method = row.method})), row.expected) << row.name;
    std::vector<RecordedRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), row.delays.size() + 1) << row.name;
    for (std::size_t i = 0; i < row.delays.size(); ++i) {
      // Measured between arrivals at the server, so a gap holds the backoff plus the rest of the
      // exchange. The window for 200 ms is 195 to 449.
      long gap = ms_between(seen[i].arrived, seen[i + 1].arrived);
      // The lower bound is what exposes a constant schedule in the doubling row: its second gap
      // would be about 100 ms where at least 195 is required.
      EXPECT_GE(gap, row.delays[i] - 5) << row.name << " retry " << i + 1;
      // The upper bound does the same for the constant row, where doubling would make the third
      // gap about 400 ms and the limit is 350.
      EXPECT_LT(gap, row.delays[i] + 250) << row.name << " retry " << i + 1;
    }
  }
}

TEST(HttpTransportLive, RetrySucceedsOnceTheServerRecovers) {
  // The index counts requests from 0, so requests 0 and 1 fail and request 2 succeeds. Five
  // retries would allow six attempts; the three requests seen show that the first success ends the
  // loop.
  LoopbackServer server([](const RecordedRequest&, std::size_t index) {
    return index < 2 ? ScriptedResponse{500, "busy"} : ScriptedResponse{200, "[1]"};
  });
  EndpointConfig endpoint = endpoint_at(server.base());
  endpoint.retries = 5;
  EXPECT_EQ(show(send(endpoint)), "ok [1]");
  EXPECT_EQ(server.requests().size(), 3U);
}

TEST(HttpTransportLive, TransportFailuresAreClassifiedAndRetried) {
  // With no server to count attempts, the elapsed time is the only evidence of the retry: a single
  // refused connect would return well before the 100 ms backoff has passed.
  EndpointConfig refused = endpoint_at("http://127.0.0.1:" + std::to_string(unused_port()));
  refused.retries = 1;
  Clock::time_point start = Clock::now();
  const ErrorValue error = error_of(send(refused));
  EXPECT_EQ(error.kind, "NetworkError");
  EXPECT_EQ(error.status, std::nullopt);
  EXPECT_FALSE(error.message.empty());
  EXPECT_FALSE(error.payload.has_value());
  EXPECT_GE(ms_between(start, Clock::now()), 95);  // one backoff delay before the retry

  // None of these is a usable HTTP base: the scheme is missing or a different one, or the bracket
  // of the IPv6 address is not closed. They must come back as ordinary error values with a
  // message, like a failed connection.
  for (const char* base : {"api.example.test", "localhost:1", "ftp://127.0.0.1", "http://[::1"}) {
    EndpointConfig bad = endpoint_at(base);
    bad.retries = 1;
    const ErrorValue failure = error_of(send(bad));
    EXPECT_EQ(failure.kind, "NetworkError") << base;
    EXPECT_FALSE(failure.message.empty()) << base;
  }
}

TEST(HttpTransportLive, TimeoutCoversTheWholeExchange) {
  struct Row {
    const char* name;
    ScriptedResponse response;
  };
  // The first duration in a response delays the head and the second delays the body, so the second
  // row lets the status arrive in time and stalls afterwards.
  const Row rows[] = {
      {"slow head", {200, "{}", {}, 600ms}},
      {"slow body of a success", {200, "{}", {}, 0ms, 600ms}},
  };
  for (const Row& row : rows) {
    LoopbackServer server = answering(row.response);
    EndpointConfig endpoint = endpoint_at(server.base());
    // Well apart from the server's 600 ms, so a client that applied the limit to the head alone
    // would wait out the slow body and miss the upper bound on `took`.
    endpoint.timeout_ms = 150;
    Clock::time_point start = Clock::now();
    const ErrorValue error = error_of(send(endpoint));
    long took = ms_between(start, Clock::now());
    EXPECT_EQ(error.kind, "Timeout") << row.name;
    // A missing status separates the client's own timeout from a 408 or 504, which have the same
    // kind but carry the number the server sent.
    EXPECT_EQ(error.status, std::nullopt) << row.name;
    EXPECT_FALSE(error.message.empty()) << row.name;
    EXPECT_GE(took, 140) << row.name;
    EXPECT_LT(took, 580) << row.name;  // the server answers after 600 ms
  }
  // A slow body of an error status keeps the status: the body is discarded anyway.
  LoopbackServer server = answering({404, "gone", {}, 0ms, 600ms});
  EndpointConfig endpoint = endpoint_at(server.base());
  endpoint.timeout_ms = 150;
  EXPECT_EQ(show(send(endpoint)), "err NotFound 404 HTTP 404");
}

TEST(HttpTransportLive, CachesIdempotentReadsForTheirLifetime) {
  LoopbackServer server([](const RecordedRequest& request, std::size_t index) {
    // The body is the index of the request that produced it, so an outcome tells where it came
    // from: a second `ok 0` was answered without asking the server.
    return ScriptedResponse{request.target == "/missing" ? 404 : 200, std::to_string(index)};
  });
  // One client for the whole test, because the cached responses are kept with it and not with the
  // loop or the endpoint settings.
  auto client = build_client();
  EndpointConfig cached = endpoint_at(server.base());
  cached.cache_ttl_ms = 60000;

  EXPECT_EQ(show(send(client, cached, {.path = "/a"})), "ok 0");
  EXPECT_EQ(show(send(client, cached, {.path = "/a"})), "ok 0");                    // hit
  EXPECT_EQ(show(send(client, cached, {.method = "HEAD", .path = "/a"})), "ok 0");  // shared
  // Parameters are part of the key, so this is a different entry from the bare `/a` and reaches
  // the server as request 1.
  EXPECT_EQ(show(send(client, cached, {.path = "/a", .params = {{"p", "1"}}})), "ok 1");
  // A POST is not answered from the entry stored for the same URL; it goes out as request 2.
  EXPECT_EQ(show(send(client, cached, {.method = "POST", .path = "/a"})), "ok 2");
  // Errors are not stored, so both sends of `/missing` reach the server, as requests 3 and 4.
  EXPECT_EQ(show(send(client, cached, {.path = "/missing"})), "err NotFound 404 HTTP 404");
  EXPECT_EQ(show(send(client, cached, {.path = "/missing"})), "err NotFound 404 HTTP 404");
  // Five requests for seven sends: `/a`, `/a?p=1`, the POST and `/missing` twice. The repeated GET
  // and the HEAD were hits.
  EXPECT_EQ(server.requests().size(), 5U);

  EndpointConfig zero = cached;
  // A lifetime of 0 stores nothing that a later send could find, so both sends reach the server.
  // With the send without a lifetime below, that takes the count from 5 to 8.
  zero.cache_ttl_ms = 0;
  send(client, zero, {.path = "/z"});
  send(client, zero, {.path = "/z"});
  EndpointConfig uncached = endpoint_at(server.base());
  send(client, uncached, {.path = "/a"});  // no ttl: not even a lookup
  EXPECT_EQ(server.requests().size(), 8U);

  EndpointConfig brief = cached;
  // The next two sends have to fall within 100 ms for the second to be a hit. The sleep of 150 ms
  // then outlasts the entry, and the third send is answered by request 9.
  brief.cache_ttl_ms = 100;
  EXPECT_EQ(show(send(client, brief, {.path = "/b"})), "ok 8");
  EXPECT_EQ(show(send(client, brief, {.path = "/b"})), "ok 8");
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(show(send(client, brief, {.path = "/b"})), "ok 9");
}

TEST(HttpTransportLive, SendsCredentialsReadAtEachRequest) {
  LoopbackServer server = answering({200, "{}"});
  EndpointConfig bearer = endpoint_at(server.base());
  // The settings hold the name of the variable, not its value. The same `bearer` endpoint can
  // therefore send three different things below as the environment changes around it.
  bearer.auth = AuthScheme{AuthScheme::Bearer{"QUARN_TEST_TOKEN"}};
  EndpointConfig api_key = endpoint_at(server.base());
  api_key.auth = AuthScheme{AuthScheme::Header{"X-Api-Key", "QUARN_TEST_KEY"}};
  {
    ScopedEnv token("QUARN_TEST_TOKEN", "t0k3n");
    ScopedEnv key("QUARN_TEST_KEY", "");
    send(bearer);
    send(api_key);  // an empty value is still sent
  }
  {
    ScopedEnv token("QUARN_TEST_TOKEN", "rotated");
    send(bearer);
  }
  {
    ScopedEnv token("QUARN_TEST_TOKEN", nullptr);
    ScopedEnv key("QUARN_TEST_KEY", "\xFF\xFE");  // not UTF-8: treated as unset
    // An unset credential does not fail the request; it goes out without the header. This differs
    // from a variable in `base` or `headers`, whose absence is reported when the settings are
    // read.
    EXPECT_EQ(show(send(bearer)), "ok {}");
    send(api_key);
  }
  // The order follows the sends above: the bearer token, the empty key, the rotated token, the
  // unset token and the key that is not UTF-8.
  std::vector<RecordedRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 5U);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer t0k3n");
  // An empty string here and std::nullopt in the last check are different results: a header sent
  // without a value, and no header at all.
  EXPECT_EQ(seen[1].header("X-Api-Key"), "");
  EXPECT_EQ(seen[1].header("Authorization"), std::nullopt);
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer rotated");
  EXPECT_EQ(seen[3].header("Authorization"), std::nullopt);
  EXPECT_EQ(seen[4].header("X-Api-Key"), std::nullopt);
}

TEST(HttpTransportLive, RefusesCredentialsThatWouldInjectHeaders) {
  LoopbackServer server = answering({200, "{}"});
  EndpointConfig endpoint = endpoint_at(server.base());
  endpoint.auth = AuthScheme{AuthScheme::Bearer{"QUARN_TEST_TOKEN"}};
  // One retry is allowed so that the empty request list at the end also covers a second attempt.
  endpoint.retries = 1;
  for (const char* value : {"abc\r\nX-Injected: 1", "abc\ndef", "a\x01", "a\x7F"}) {
    ScopedEnv token("QUARN_TEST_TOKEN", value);
    const ErrorValue error = error_of(send(endpoint));
    EXPECT_EQ(error.kind, "NetworkError");
    // The message may say that the credential was refused but must not quote it, since error
    // messages end up in output and logs. `abc` begins the first two values, and the next line
    // looks for the third.
    EXPECT_EQ(error.message.find("abc"), std::string::npos) << error.message;
    EXPECT_EQ(error.message.find("a\x01"), std::string::npos);
  }
  // The refusal has to come before anything is sent, so after four values the server must still
  // have seen no request.
  EXPECT_TRUE(server.requests().empty());
  ScopedEnv tab("QUARN_TEST_TOKEN", "a\tb");  // tab is allowed
  EXPECT_EQ(show(send(endpoint)), "ok {}");
  EXPECT_EQ(server.requests().size(), 1U);
}

TEST(HttpTransportLive, RedirectsKeepCredentialsOnlyWithinTheOrigin) {
  LoopbackServer elsewhere = answering({200, "\"elsewhere\""});
  const std::string elsewhere_url = elsewhere.base() + "/landing";
  LoopbackServer home([&](const RecordedRequest& request, std::size_t) -> ScriptedResponse {
    if (request.target == "/same") {
      return {302, "", {{"Location", "/target?x=1"}}};
    }
    if (request.target == "/cross") {
      return {307, "", {{"Location", elsewhere_url}}};
    }
    if (request.target == "/file") {
      return {302, "", {{"Location", "file:///etc/passwd"}}};
    }
    if (request.target == "/see-other") {
      return {303, "", {{"Location", "/target"}}};
    }
    if (request.target == "/loop") {
      return {302, "", {{"Location", "/loop"}}};
    }
    return {200, "\"home\""};
  });
  ScopedEnv token("QUARN_TEST_TOKEN", "t0k3n");
  ScopedEnv key("QUARN_TEST_KEY", "k3y");
  EndpointConfig bearer = endpoint_at(home.base());
  bearer.auth = AuthScheme{AuthScheme::Bearer{"QUARN_TEST_TOKEN"}};
  EndpointConfig api_key = endpoint_at(home.base());
  api_key.auth = AuthScheme{AuthScheme::Header{"X-Api-Key", "QUARN_TEST_KEY"}};

  EXPECT_EQ(show(send(bearer, {.path = "/same"})), "ok \"home\"");
  std::vector<RecordedRequest> seen = home.requests();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[1].target, "/target?x=1");
  // The redirect stayed on the same host and port, so the credential goes along to the new target.
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer t0k3n");

  EXPECT_EQ(show(send(bearer, {.method = "POST", .path = "/cross", .body = "{}"})),
            "ok \"elsewhere\"");
  EXPECT_EQ(show(send(api_key, {.path = "/cross"})), "ok \"elsewhere\"");
  std::vector<RecordedRequest> away = elsewhere.requests();
  ASSERT_EQ(away.size(), 2U);
  EXPECT_EQ(away[0].method, "POST");  // 307 keeps method and body
  EXPECT_EQ(away[0].body, "{}");
  // Covers both kinds of credential: the bearer token in `Authorization` and the key in a header
  // of the endpoint's own naming, which a rule for `Authorization` alone would let through.
  for (const RecordedRequest& request : away) {
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
    EXPECT_EQ(request.header("X-Api-Key"), std::nullopt);
  }

  // A redirect may not leave HTTP. A client that followed this one would hand the contents of a
  // local file to the program as a response body.
  const ErrorValue file = error_of(send(bearer, {.path = "/file"}));
  EXPECT_EQ(file.kind, "NetworkError");
  EXPECT_NE(file.message.find("file"), std::string::npos) << file.message;

  // Counted anew because the sends above left requests behind. The POST must add two: itself and
  // the GET that follows it.
  std::size_t before = home.requests().size();
  EXPECT_EQ(show(send(bearer, {.method = "POST", .path = "/see-other", .body = "{\"a\":1}"})),
            "ok \"home\"");
  seen = home.requests();
  ASSERT_EQ(seen.size(), before + 2);
  // A 303 turns the POST into a GET, so the body and the `Content-Type` that described it must
  // both be gone. The 307 above kept them.
  EXPECT_EQ(seen.back().method, "GET");
  EXPECT_EQ(seen.back().body, "");
  EXPECT_EQ(seen.back().header("Content-Type"), std::nullopt);

  const ErrorValue looping = error_of(send(bearer, {.path = "/loop"}));
  EXPECT_EQ(looping.kind, "NetworkError");
  // `seen` was refreshed after the previous send and serves as the baseline. The loop then adds
  // the first request plus kMaxRedirects followed ones before the client gives up.
  EXPECT_EQ(home.requests().size(), seen.size() + 1 + kMaxRedirects);
}

TEST(HttpTransportLive, DecodesCompressedBodies) {
  // The `s` suffix makes this a std::string of the literal's full length. As a plain C string it
  // would end at the first zero byte.
  const std::string gzipped =
      "\x1F\x8B\x08\x00\x00\x00\x00\x00\x02\x03\xAB\x56\xAA\xCA\x2C\x28\x48\x4D\x51\xB2\x8A\x36"
      "\xD4\x31\xD2\x31\x8E\xAD\x05\x00\x27\x73\xCD\x06\x12\x00\x00\x00"s;
  const std::string deflated =
      "\x78\x9C\xAB\x56\x4A\x49\x4D\xCB\x49\x2C\x49\x4D\x51\xB2\x2A\x29\x2A\x4D\xAD\x05\x00\x38"
      "\x58\x06\x70"s;
  LoopbackServer gzip = answering({200, gzipped, {{"Content-Encoding", "gzip"}}});
  // The outcome is a JSON value, so decompression has to come before the body is decoded.
  EXPECT_EQ(show(send(endpoint_at(gzip.base()))), R"(ok {"zipped":[1,2,3]})");
  LoopbackServer deflate = answering({200, deflated, {{"Content-Encoding", "deflate"}}});
  EXPECT_EQ(show(send(endpoint_at(deflate.base()))), R"(ok {"deflated":true})");
  // A body that does not decode is a broken exchange, not a success.
  LoopbackServer broken = answering({200, "not gzip at all", {{"Content-Encoding", "gzip"}}});
  EXPECT_EQ(error_of(send(endpoint_at(broken.base()))).kind, "NetworkError");
}

// Two requests of a wave are in flight together, and later requests reuse the connection pool.
TEST(HttpTransportLive, RunsConcurrentlyOnPooledConnections) {
  LoopbackServer server = answering({200, "1", {}, 300ms});
  auto client = build_client();
  EndpointConfig endpoint = endpoint_at(server.base());
  EventLoop loop;
  long pair_ms = 0;
  // The coroutine takes the client and the endpoint as parameters, so its frame holds its own
  // copies and does not depend on the lambda object. `pair_ms` is passed by address and outlives
  // the run of the loop.
  std::vector<std::string> results =
      loop.run_until_complete([](std::shared_ptr<const HttpClient> client, EndpointConfig endpoint,
                                 long* pair_ms) -> Task<std::vector<std::string>> {
        Clock::time_point start = Clock::now();
        // Both requests are spawned before either is awaited; awaiting the first one at once would
        // run them one after the other. The order of the two awaits does not matter for the time
        // measured.
        JoinHandle<HttpOutcome> a = spawn(send_request(client, endpoint, "GET", "/a", {}, {}));
        JoinHandle<HttpOutcome> b = spawn(send_request(client, endpoint, "GET", "/b", {}, {}));
        JoinResult<HttpOutcome> first = co_await a;
        JoinResult<HttpOutcome> second = co_await b;
        *pair_ms = ms_between(start, Clock::now());
        std::vector<std::string> shown{show(first.value()), show(second.value())};
        // Awaited one at a time, so a single idle connection is enough for all three and the
        // connection count stays at 2.
        for (int i = 0; i < 3; ++i) {
          shown.push_back(show(co_await send_request(client, endpoint, "GET", "/c", {}, {})));
        }
        co_return shown;
      }(client, endpoint, &pair_ms));
  EXPECT_EQ(results, std::vector<std::string>(5, "ok 1"));
  // Neither request can finish before the server's 300 ms delay. The bound leaves 5 ms for
  // truncation and timer slack.
  EXPECT_GE(pair_ms, 295);
  EXPECT_LT(pair_ms, 590);  // one after the other would take 600 ms
  // HTTP/1.1 needs two connections for the overlapping pair; the rest reuse one of them.
  EXPECT_EQ(server.connections(), 2U);
}

// Consecutive waves of the same width reuse the first wave's connections, also those that
// went idle while the wave's last requests were still running.
TEST(HttpTransportLive, ConsecutiveWavesReuseTheirConnections) {
  constexpr int kWidth = 24;
  // Answers come one after another, so most of a wave's connections go idle early.
  LoopbackServer server([](const RecordedRequest&, std::size_t index) {
    // Delays run from 0 to 115 ms in steps of 5. The index keeps counting across waves, but a wave
    // has exactly kWidth requests, so the remainder starts again at 0 with the next one.
    return ScriptedResponse{200, "1", {}, std::chrono::milliseconds(5 * (index % kWidth))};
  });
  auto client = build_client();
  EndpointConfig endpoint = endpoint_at(server.base());
  EventLoop loop;
  int ok = loop.run_until_complete(
      [](std::shared_ptr<const HttpClient> client, EndpointConfig endpoint) -> Task<int> {
        int ok = 0;
        for (int wave = 0; wave < 3; ++wave) {
          std::vector<JoinHandle<HttpOutcome>> requests;
          for (int i = 0; i < kWidth; ++i) {
            requests.push_back(
                spawn(send_request(client, endpoint, "GET",
                                   "/" + std::to_string(wave) + "/" + std::to_string(i), {}, {})));
          }
          // The whole wave is awaited before the next begins, which keeps at most kWidth requests
          // in flight. Without this, the waves would overlap and need more connections than the
          // test allows.
          for (JoinHandle<HttpOutcome>& request : requests) {
            // Successes are counted and checked outside: the fatal assertion macros contain a
            // plain `return`, which a coroutine does not accept.
            ok += show((co_await request).value()) == "ok 1" ? 1 : 0;
          }
        }
        co_return ok;
      }(client, endpoint));
  EXPECT_EQ(ok, 3 * kWidth);
  // 72 requests over 24 connections: the second and third waves opened none of their own. Dropping
  // even one idle connection early would raise the count.
  EXPECT_EQ(server.connections(), static_cast<std::size_t>(kWidth));
}

// One client sends requests of every shape one after another, so each reuses the curl handle of
// the one before: nothing of a request (method, body, headers, credential, timeout) may carry
// over into the next.
TEST(HttpTransportLive, ReusedHandlesCarryNothingOverBetweenRequests) {
  LoopbackServer server([](const RecordedRequest& request, std::size_t) -> ScriptedResponse {
    if (request.target == "/slow") {
      return {200, "\"slow\"", {}, 300ms};
    }
    // Answers with the method the server saw, so a method left over from the previous request
    // shows in the outcome as well as in the record.
    return {200, "\"" + request.method + "\""};
  });
  ScopedEnv token("QUARN_TEST_TOKEN", "t0k3n");
  EndpointConfig plain = endpoint_at(server.base());
  EndpointConfig bearer = plain;
  bearer.auth = AuthScheme{AuthScheme::Bearer{"QUARN_TEST_TOKEN"}};
  EndpointConfig hasty = plain;
  // Shorter than the 300 ms of `/slow`, so that path times out here and succeeds on `plain`.
  hasty.timeout_ms = 100;
  struct Row {
    const EndpointConfig* endpoint;
    Call call;
    // Only the beginning of the outcome is compared, so the timeout row can leave out the message
    // that follows the kind.
    std::string outcome;
    std::string seen;  // method, body, Content-Type and Authorization as the server saw them
  };
  // The order of the rows is the test. A plain PUT follows one with a credential, a GET follows
  // the HEAD so that a body is read again, and `/slow` without a timeout comes right after the one
  // that ran out. A dash stands for a missing header, and an empty body leaves two spaces in a
  // row, as in `GET  - -`.
  const std::vector<Row> rows = {
      {&plain,
       {.method = "POST", .path = "/a", .body = "{\"x\":1}"},
       "ok \"POST\"",
       "POST {\"x\":1} application/json -"},
      {&plain, {.path = "/b"}, "ok \"GET\"", "GET  - -"},
      {&bearer,
       {.method = "PUT", .path = "/c", .body = "[]"},
       "ok \"PUT\"",
       "PUT [] application/json Bearer t0k3n"},
      {&plain,
       {.method = "PUT", .path = "/d", .body = "[1]"},
       "ok \"PUT\"",
       "PUT [1] application/json -"},
      {&plain, {.method = "HEAD", .path = "/e"}, "ok \"\"", "HEAD  - -"},
      {&plain, {.path = "/f"}, "ok \"GET\"", "GET  - -"},
      // curl labels an empty POST as a form, as it always has.
      {&plain,
       {.method = "POST", .path = "/g"},
       "ok \"POST\"",
       "POST  application/x-www-form-urlencoded -"},
      {&bearer, {.method = "DELETE", .path = "/h"}, "ok \"DELETE\"", "DELETE  - Bearer t0k3n"},
      {&plain, {.path = "/i"}, "ok \"GET\"", "GET  - -"},
      {&hasty, {.path = "/slow"}, "err Timeout", "GET  - -"},
      {&plain, {.path = "/slow"}, "ok \"slow\"", "GET  - -"},  // no timeout left behind
  };
  auto client = build_client();
  // The loop is shared as well, unlike in send(), so nothing is torn down between one row and the
  // next.
  EventLoop loop;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    std::string shown = show(loop.run_until_complete(send_request(
        client, *row.endpoint, row.call.method, row.call.path, row.call.params, row.call.body)));
    EXPECT_EQ(shown.substr(0, row.outcome.size()), row.outcome) << "row " << i << ": " << shown;
  }
  std::vector<RecordedRequest> seen = server.requests();
  // The request that timed out counts too: the server had received it before the client gave up.
  // Equal sizes also allow the two lists to be compared by index.
  ASSERT_EQ(seen.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RecordedRequest& request = seen[i];
    EXPECT_EQ(request.method + " " + request.body + " " +
                  request.header("Content-Type").value_or("-") + " " +
                  request.header("Authorization").value_or("-"),
              rows[i].seen)
        << "row " << i;
  }
}

// Many requests one after another on one client: over one kept-alive connection, and over a new
// connection each time when the server closes every one (the reactor sees the same descriptor
// numbers come back for new sockets).
TEST(HttpTransportLive, SequentialRequestsReuseConnectionsAndDescriptors) {
  struct Row {
    const char* name;
    bool close;
    int requests;
    std::size_t connections;
  };
  const Row rows[] = {
      {"kept alive", false, 2000, 1},
      {"closed by the server", true, 300, 300},
  };
  for (const Row& row : rows) {
    // `close` is copied into the script by value, and the response passes it on as its last field.
    LoopbackServer server([close = row.close](const RecordedRequest& request, std::size_t) {
      // The body repeats the target, so an answer that belongs to an earlier request on the same
      // connection would not match the path just asked for.
      return ScriptedResponse{200, "\"" + request.target + "\"", {}, 0ms, 0ms, close};
    });
    auto client = build_client();
    EndpointConfig endpoint = endpoint_at(server.base());
    endpoint.timeout_ms = 10'000;  // a socket the reactor lost track of fails, not hangs
    EventLoop loop;
    int ok = loop.run_until_complete([](std::shared_ptr<const HttpClient> client,
                                        EndpointConfig endpoint, int requests) -> Task<int> {
      int ok = 0;
      for (int i = 0; i < requests; ++i) {
        std::string path = "/" + std::to_string(i);
        // Awaited before the next request starts, so there is at most one in flight and one kept
        // connection can carry all 2000.
        HttpOutcome outcome = co_await send_request(client, endpoint, "GET", path, {}, {});
        ok += show(outcome) == "ok \"" + path + "\"" ? 1 : 0;
      }
      co_return ok;
    }(client, endpoint, row.requests));
    EXPECT_EQ(ok, row.requests) << row.name;
    // The exact count matters in both rows: more than 1 means a kept connection was not reused,
    // and fewer than 300 means the server did not close one after its answer.
    EXPECT_EQ(server.connections(), row.connections) << row.name;
  }
}

}  // namespace
}  // namespace quarn::runtime
