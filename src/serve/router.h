// The routing table of one served `server`: its routes with their paths (under the server's
// `base`) and their plans, and the match of one request's method and path against them. Paths
// are split at "/" into non-empty pieces as mocks split them; a literal segment matches a piece
// byte for byte after the piece is percent-decoded, a parameter segment matches any piece and
// binds it as a String. Of several matching routes the most specific wins (at the first position
// where they differ, a literal beats a parameter), then the one declared first.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "analysis/checked_program.h"
#include "analysis/lowered_declarations.h"
#include "analysis/plan.h"
#include "runtime/eval/value.h"

namespace quarn::serve {

// The keys under which a route's plan wraps what it returns, so that the served value of a
// route can be told from the value its last expression left behind (a route without `return`
// answers 204), and a returned `Response { ... }` record from any other map. Each holds a
// random part drawn once per process, so no value from outside can carry one.
struct ReturnMarkers {
  std::string value;     // `return v`
  std::string response;  // `return Response { status: ..., headers: ..., body: ... }`
  static ReturnMarkers draw();
};

struct ServedRoute {
  std::string method;  // upper-cased
  struct Segment {
    bool is_param = false;
    std::string text;  // the literal text; for a parameter, its variable name ("" binds nothing)
    // A segment mixing literal text and parameters (`{name}.json`) holds them here in order
    // (literals decoded), and is neither a literal nor a parameter itself.
    std::vector<lowered::RouteSegment> parts;
  };
  std::vector<Segment> segments;  // the server's base segments first
  std::string display;            // "GET /users/{..}" for logs
  // The route body's plan with every `return` wrapped under a ReturnMarkers key.
  std::shared_ptr<const analysis::ExecutionPlan> plan;
};

struct RouteTable {
  std::string server_name;
  std::optional<std::uint16_t> port;  // the server's `port` setting
  std::vector<ServedRoute> routes;    // in declaration order
};

// The table of `server`, its plans rewritten with `markers`.
RouteTable build_route_table(const analysis::PlannedServer& server, const ReturnMarkers& markers);

// What a request's method and path select.
struct RouteMatch {
  struct Found {
    const ServedRoute* route;
    runtime::Environment params;  // the path parameters, bound as strings
    bool head_via_get = false;    // a HEAD request answered by the GET route
  };
  struct MethodNotAllowed {
    std::string allow;  // the methods that match the path, e.g. "GET, HEAD, POST"
  };
  struct NotFound {};
  struct BadPath {  // a broken percent escape, bytes that are not UTF-8, a dot segment
    std::string message;
  };
  std::variant<Found, MethodNotAllowed, NotFound, BadPath> node;
};

// Matches `method` (any case) and `path` (the request target's path, still percent-encoded,
// without its query) against `table`.
RouteMatch match_route(const RouteTable& table, std::string_view method, std::string_view path);

// `text` with every %XX escape decoded; nothing when an escape is broken.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace quarn::serve
