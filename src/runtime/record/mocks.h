// Mocks: the run-time form of a `mock` declaration and the dispatcher that answers a request
// from it. A mock serves the endpoint of the same name; its routes are tried in declaration
// order and the first match's response expression (or a named error such as `NotFound`) gives
// the request's outcome. No input or output is performed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/lowered_declarations.h"
#include "runtime/eval/error_kinds.h"
#include "runtime/net/http_outcome.h"

namespace quarn::runtime {

using lowered::RouteSegment;

// What a route answers: an error of the error table (with a payload when one was written and
// evaluates), or the value of an expression evaluated with the route's parameters bound.
struct MockResponse {
  const ErrorKindInfo* error = nullptr;
  std::optional<lowered::Code> payload;
  lowered::Code value;
};

struct MockRouteEntry {
  std::string method;                  // as written: neither upper-cased nor validated
  std::vector<RouteSegment> segments;  // empty for the root path
  MockResponse response;
};

struct MockServer {
  std::vector<MockRouteEntry> routes;  // in declaration order
};

// The non-empty pieces of `path` between its "/" separators: how a mock (and a served route)
// reads a request path.
std::vector<std::string_view> path_pieces(std::string_view path);

// `method` with its ASCII letters upper-cased. Request methods reach the dispatcher already in
// upper case, and a route method is an identifier, so only ASCII letters can ever matter.
std::string upper_case(std::string_view method);

// A parameter of a matched route and the text it takes: its name (the segment's text) and a
// part of the path piece.
using PathBinding = std::pair<const std::string*, std::string_view>;

// Whether the parts [`first`, `last`) of one route segment that joins literals and parameters
// (`{name}.json`) match the path piece `piece`, appending what the parameters bind to `bound`.
// Literal parts must appear in order; a parameter takes at least one byte, up to the first place
// its following literal matches (up to the end for a final literal or when it is the last part).
// Mocks and served routes match mixed segments alike through this.
bool piece_matches(const RouteSegment* first, const RouteSegment* last, std::string_view piece,
                   std::vector<PathBinding>& bound);

// The mock server of the lowered mock `mock`, each response that names an error kind answering
// with that error.
MockServer build_mock_server(const lowered::Mock& mock);

// The outcome of a `method` request for `path` answered by `server`: the first route whose
// method equals the upper-cased `method` and whose segments match the non-empty pieces of `path`
// answers. A NotFound error (404) when no route matches; a MockError when the response
// expression fails to evaluate.
HttpOutcome dispatch_mock(const MockServer& server, std::string_view method, std::string_view path);

// The answer for a request to the mocked endpoint `endpoint` when no mock of that name exists: a
// NotFound error (404) saying so.
HttpOutcome missing_mock_outcome(std::string_view endpoint);

}  // namespace quarn::runtime
