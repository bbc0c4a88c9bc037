// Mock servers: routing by method and path pieces, parameter binding, named error answers and
// evaluated responses.
#include "runtime/record/mocks.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "analysis/lower_declarations.h"
#include "outcome_text.h"
#include "syntax/parser.h"

namespace quarn::runtime {
namespace {

using test::outcome_text;

// The mock server of the single `mock` declaration in `text`.
MockServer mock_from(std::string_view text) {
  // `diagnostics[0]` is read only when the check fails, because gtest evaluates the streamed
  // operands only on failure, so an empty list is not indexed on a clean parse.
  syntax::ParseResult parsed = syntax::parse(text);
  EXPECT_TRUE(parsed.diagnostics.empty()) << parsed.diagnostics[0].message;
  // The first mock declaration found ends the search. Items of other kinds are passed over, and a
  // second mock in the same text would be ignored.
  for (const syntax::Item& item : parsed.program.items) {
    if (const auto* decl = std::get_if<syntax::MockDecl>(&item.node)) {
      return build_mock_server(analysis::lower_mock(*decl));
    }
  }
  // A fatal ASSERT cannot be used in a function that returns a value, so this records the failure
  // and hands back a default server. The calling test then goes on with it.
  ADD_FAILURE() << "no mock in " << text;
  return {};
}

// Route order matters: `/first` appears twice and the earlier one has to answer. The parameters
// `{x.y}` and `{1}` are not plain names, so their route reads the value through `_`.
constexpr std::string_view kMock = R"(
mock api {
  get /lower -> 1
  GET /users/{id} -> { id: id }
  GET /users -> [1, 2]
  GET / -> "root"
  GET /a/b -> "ab"
  GET /any/{x.y}/{1} -> _
  GET /pair/{a}/{a} -> a
  POST /orders/{id} -> { made: id }
  GET /first -> 1
  GET /first -> 2
  GET /gone -> NotFound
  GET /slow -> RateLimit({ wait: 5 })
  GET /busy -> TooManyRequests
  GET /bad -> BadRequest(missing, 1)
  GET /extra -> Conflict("first", "second")
  GET /wrapped -> Err(NotFound)
  GET /broken -> nope
  GET /http -> HttpError
  GET /computed -> 1 + 2
  GET /user-profiles/007 -> "written"
  GET /files/{name}.json -> name
  GET /v{version}/users -> version
  GET /r/{a}-{b}.{ext} -> [a, b, ext]
  GET /café/a<b -> "encoded"
}
)";

// One request sent to the kMock server, with the complete text its outcome must give. The name
// serves only to identify a failing row.
struct Case {
  const char* name;
  const char* method;
  const char* path;
  const char* expected;  // outcome_text
};

// Two traces: `/users//7/` has the pieces `users` and `7`, so it matches `/users/{id}` with id
// "7". For `/r/x-y-z.tar.gz`, a ends at the first `-` and gives "x", b runs to the first `.` and
// gives "y-z", and ext takes the rest, "tar.gz".
const Case kCases[] = {
    // Methods compare after upper-casing the request's; a lower-case route method never matches.
    {"lower_route_method", "GET", "/lower", "err NotFound 404 no mock route for GET /lower"},
    {"request_method_upper_cased", "post", "/orders/9", R"(ok {"made":"9"})"},
    {"method_mismatch", "DELETE", "/users", "err NotFound 404 no mock route for DELETE /users"},
    {"no_route_post", "POST", "/orders", "err NotFound 404 no mock route for POST /orders"},

    // Paths split into non-empty pieces; parameters bind strings.
    {"param_binds_string", "GET", "/users/42", R"(ok {"id":"42"})"},
    {"too_few_pieces", "GET", "/users", "ok [1,2]"},
    {"too_many_pieces", "GET", "/users/42/posts",
     "err NotFound 404 no mock route for GET /users/42/posts"},
    {"empty_pieces_dropped", "GET", "/users//7/", R"(ok {"id":"7"})"},
    {"root", "GET", "/", R"(ok "root")"},
    {"root_double_slash", "GET", "//", R"(ok "root")"},
    {"root_empty", "GET", "", R"(ok "root")"},
    {"literal_with_empty_piece", "GET", "/a//b/", R"(ok "ab")"},
    {"literal_mismatch_keeps_path", "GET", "/a/c/", "err NotFound 404 no mock route for GET /a/c/"},
    {"complex_params_bind_underscore", "GET", "/any/p/q", R"(ok "q")"},
    {"later_binding_wins", "GET", "/pair/1/2", R"(ok "2")"},
    {"first_route_wins", "GET", "/first", "ok 1"},

    // Named errors answer without evaluation; their first argument is the payload.
    {"named_error", "GET", "/gone", "err NotFound 404 NotFound"},
    {"named_error_payload", "GET", "/slow", R"(err RateLimit 429 RateLimit payload {"wait":5})"},
    {"too_many_requests", "GET", "/busy", "err TooManyRequests 429 TooManyRequests"},
    {"payload_failure_dropped", "GET", "/bad", "err BadRequest 400 BadRequest"},
    {"extra_arguments_ignored", "GET", "/extra", R"(err Conflict 409 Conflict payload "first")"},

    // Everything else is evaluated.
    {"err_value_is_a_success", "GET", "/wrapped", "ok Err(NotFound)"},
    {"evaluation_failure", "GET", "/broken", "err MockError - undefined variable `nope`"},
    {"unlisted_error_name", "GET", "/http", "err MockError - undefined variable `HttpError`"},
    {"computed", "GET", "/computed", "ok 3"},

    // Literal text matches as the fetch step sends it; parameters may share a piece with text.
    {"literal_as_written", "GET", "/user-profiles/007", R"(ok "written")"},
    {"leading_zeros_differ", "GET", "/user-profiles/7",
     "err NotFound 404 no mock route for GET /user-profiles/7"},
    {"suffix_after_param", "GET", "/files/a.b.json", R"(ok "a.b")"},
    {"suffix_missing", "GET", "/files/a.xml",
     "err NotFound 404 no mock route for GET /files/a.xml"},
    {"param_must_not_be_empty", "GET", "/files/.json",
     "err NotFound 404 no mock route for GET /files/.json"},
    {"prefix_before_param", "GET", "/v2/users", R"(ok "2")"},
    {"params_split_at_first_match", "GET", "/r/x-y-z.tar.gz", R"(ok ["x","y-z","tar.gz"])"},
    {"literal_percent_encoded", "GET", "/caf%C3%A9/a%3Cb", R"(ok "encoded")"},
};

// One server answers the whole table, so an answer must not depend on the requests before it.
TEST(MocksTest, DispatchesRequests) {
  MockServer server = mock_from(kMock);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome_text(dispatch_mock(server, c.method, c.path)), c.expected);
  }
}

TEST(MocksTest, EveryNamedErrorCarriesItsStatus) {
  // RateLimit and TooManyRequests share 429, so the kind must come from the written name and
  // cannot be worked out from the status.
  const std::pair<std::string, int> kNames[] = {
      {"NotModified", 304},     {"BadRequest", 400},  {"Unauthorized", 401}, {"Forbidden", 403},
      {"NotFound", 404},        {"Timeout", 408},     {"Conflict", 409},     {"RateLimit", 429},
      {"TooManyRequests", 429}, {"ServerError", 500},
  };
  std::string text = "mock api {\n";
  // Each error gets a route whose path is its own name, so the second loop can derive both request
  // and answer from the table, as in `GET /Timeout` giving "err Timeout 408 Timeout".
  for (const auto& [name, status] : kNames) {
    text += "  GET /" + name + " -> " + name + "\n";
  }
  // Error names are case-sensitive. `notFound` is evaluated as a variable instead, and the failure
  // is a MockError without a status.
  text += "  GET /lowercase -> notFound\n}\n";
  MockServer server = mock_from(text);
  for (const auto& [name, status] : kNames) {
    EXPECT_EQ(outcome_text(dispatch_mock(server, "GET", "/" + name)),
              "err " + name + " " + std::to_string(status) + " " + name);
  }
  EXPECT_EQ(outcome_text(dispatch_mock(server, "GET", "/lowercase")),
            "err MockError - undefined variable `notFound`");
  // This outcome is built from the name alone, with no server involved, yet it has the same kind
  // and status as an unmatched route.
  EXPECT_EQ(outcome_text(missing_mock_outcome("billing")),
            "err NotFound 404 no mock installed for `billing`");
}

TEST(MocksTest, ServerKeepsRoutesInOrder) {
  MockServer server = mock_from("mock m { get /x/{id}/{a.b} -> 1  PUT / -> 2 }");
  // Fatal, because the lines below index both routes.
  ASSERT_EQ(server.routes.size(), 2u);
  // The method stays as written. Dispatch upper-cases only the request's method, which is why a
  // `get` route is never reached.
  EXPECT_EQ(server.routes[0].method, "get");
  ASSERT_EQ(server.routes[0].segments.size(), 3u);
  EXPECT_FALSE(server.routes[0].segments[0].is_param);
  EXPECT_EQ(server.routes[0].segments[0].text, "x");
  EXPECT_TRUE(server.routes[0].segments[1].is_param);
  EXPECT_EQ(server.routes[0].segments[1].text, "id");
  // A parameter that is not a plain name is stored as `_`. Two of them in one path share that
  // name, so the later piece wins, as `/any/p/q` giving "q" shows.
  EXPECT_EQ(server.routes[0].segments[2].text, "_");
  EXPECT_EQ(server.routes[1].method, "PUT");
  // The root path has no segments, so "/", "//" and "" all match it once their empty pieces are
  // dropped.
  EXPECT_TRUE(server.routes[1].segments.empty());
}

}  // namespace
}  // namespace quarn::runtime
