// Mock routing and responses: splits the request path into pieces, finds the first route of the
// mock that matches, and turns its response expression into an outcome. Names from the error
// table below answer with an HTTP-like error instead of being evaluated.
#include "runtime/mocks.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/error_kinds.h"
#include "runtime/evaluate.h"

namespace quarn::runtime {
namespace {

// The table row for `expr` when it is a plain name a mock answers with as an error, with the
// status it carries. Other names (`HttpError`, `NetworkError` among them) are evaluated as
// ordinary expressions.
const ErrorKindInfo* mock_error(const syntax::Expr& expr) {
  const auto* var = std::get_if<syntax::Expr::Var>(&expr.node);
  if (var == nullptr) {
    return nullptr;
  }
  for (const ErrorKindInfo& error : kErrorKinds) {
    if (error.source != ErrorKindSource::kRule && error.name == var->name) {
      return &error;
    }
  }
  return nullptr;
}

RouteSegment route_segment(const syntax::PathSegment& segment) {
  if (const auto* literal = std::get_if<syntax::PathSegment::Literal>(&segment.node)) {
    return RouteSegment{false, literal->text};
  }
  const auto& param = std::get<syntax::PathSegment::Param>(segment.node);
  if (const auto* var = std::get_if<syntax::Expr::Var>(&param.expr.node)) {
    return RouteSegment{true, var->name};
  }
  return RouteSegment{true, "_"};
}

}  // namespace

// The non-empty pieces of `path` between its "/" separators.
std::vector<std::string_view> path_pieces(std::string_view path) {
  std::vector<std::string_view> pieces;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    if (!piece.empty()) {
      pieces.push_back(piece);
    }
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return pieces;
}

// `method` with its ASCII letters upper-cased. Request methods reach the dispatcher already in
// upper case, and a route method is an identifier, so only ASCII letters can ever matter.
std::string upper_case(std::string_view method) {
  std::string upper(method);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return upper;
}

namespace {

bool route_matches(const MockRouteEntry& route, std::string_view method,
                   const std::vector<std::string_view>& pieces) {
  if (route.method != method || route.segments.size() != pieces.size()) {
    return false;
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const RouteSegment& segment = route.segments[i];
    if (!segment.is_param && segment.text != pieces[i]) {
      return false;
    }
  }
  return true;
}

// The variables a matching route binds: each parameter's name to its piece, later ones winning.
Environment route_environment(const MockRouteEntry& route,
                              const std::vector<std::string_view>& pieces) {
  Environment env;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (route.segments[i].is_param) {
      env.insert_or_assign(route.segments[i].text, make_string(std::string(pieces[i])));
    }
  }
  return env;
}

HttpOutcome named_error(const ErrorKindInfo& error, std::optional<Value> payload) {
  return HttpOutcome::err(ErrorValue{std::string(error.name), error.status, std::string(error.name),
                                     std::move(payload)});
}

HttpOutcome respond(const syntax::Expr& response, const Environment& env) {
  if (const auto* call = std::get_if<syntax::Expr::Call>(&response.node)) {
    if (const ErrorKindInfo* error = mock_error(call->callee.get())) {
      std::optional<Value> payload;
      if (!call->args.empty()) {
        // A payload that fails to evaluate is left out; the error answer stands.
        if (Result<Value> value = evaluate(call->args.front(), env); value.ok()) {
          payload = std::move(value.value());
        }
      }
      return named_error(*error, std::move(payload));
    }
  }
  if (const ErrorKindInfo* error = mock_error(response)) {
    return named_error(*error, std::nullopt);
  }
  Result<Value> value = evaluate(response, env);
  if (!value.ok()) {
    return HttpOutcome::err(
        ErrorValue{"MockError", std::nullopt, value.failure().message, std::nullopt});
  }
  return HttpOutcome::ok(std::move(value.value()));
}

}  // namespace

MockServer build_mock_server(const syntax::MockDecl& decl) {
  MockServer server;
  server.routes.reserve(decl.routes.size());
  for (const syntax::MockRoute& route : decl.routes) {
    MockRouteEntry entry{route.method, {}, route.response};
    entry.segments.reserve(route.path.segments.size());
    for (const syntax::PathSegment& segment : route.path.segments) {
      entry.segments.push_back(route_segment(segment));
    }
    server.routes.push_back(std::move(entry));
  }
  return server;
}

HttpOutcome dispatch_mock(const MockServer& server, std::string_view method,
                          std::string_view path) {
  std::vector<std::string_view> pieces = path_pieces(path);
  std::string upper = upper_case(method);
  for (const MockRouteEntry& route : server.routes) {
    if (route_matches(route, upper, pieces)) {
      return respond(route.response, route_environment(route, pieces));
    }
  }
  std::string message = "no mock route for " + upper + " ";
  message.append(path);
  return HttpOutcome::err(ErrorValue{"NotFound", 404, std::move(message), std::nullopt});
}

HttpOutcome missing_mock_outcome(std::string_view endpoint) {
  std::string message = "no mock installed for `";
  message.append(endpoint).append("`");
  return HttpOutcome::err(ErrorValue{"NotFound", 404, std::move(message), std::nullopt});
}

}  // namespace quarn::runtime
