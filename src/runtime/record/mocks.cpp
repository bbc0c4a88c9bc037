// Mock routing and responses: splits the request path into pieces, finds the first route of the
// mock that matches, and turns its response expression into an outcome. Names from the error
// table below answer with an HTTP-like error instead of being evaluated.
#include "runtime/record/mocks.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/eval/error_kinds.h"
#include "runtime/eval/evaluate.h"

namespace quarn::runtime {
namespace {

// The table row for `name` when a mock answers with it as an error, with the status it carries.
// Other names (`HttpError`, `NetworkError` among them) are evaluated as ordinary expressions.
const ErrorKindInfo* mock_error(std::string_view name) {
  if (name.empty()) {
    return nullptr;
  }
  for (const ErrorKindInfo& error : kErrorKinds) {
    if (error.source != ErrorKindSource::kRule && error.name == name) {
      return &error;
    }
  }
  return nullptr;
}

// The answer of a route: a name of the error table, or such a name called with a payload,
// answers with that error; anything else is evaluated.
MockResponse mock_response(const lowered::MockAnswer& answer) {
  if (const ErrorKindInfo* error = mock_error(answer.name)) {
    return MockResponse{error, answer.payload, {}};
  }
  return MockResponse{nullptr, std::nullopt, answer.value};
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

bool piece_matches(const RouteSegment* first, const RouteSegment* last, std::string_view piece,
                   std::vector<PathBinding>& bound) {
  std::size_t pos = 0;
  for (const RouteSegment* part = first; part != last; ++part) {
    if (!part->is_param) {
      if (piece.substr(pos, part->text.size()) != part->text) {
        return false;
      }
      pos += part->text.size();
      continue;
    }
    const RouteSegment* next = part + 1;
    std::size_t end = piece.size();
    if (next != last) {
      if (next->is_param) {
        end = pos + 1;
      } else if (next + 1 == last) {
        end = piece.size() >= next->text.size() ? piece.size() - next->text.size() : 0;
      } else {
        end = piece.find(next->text, pos + 1);
      }
    }
    if (end == std::string_view::npos || end <= pos || end > piece.size()) {
      return false;
    }
    bound.emplace_back(&part->text, piece.substr(pos, end - pos));
    pos = end;
  }
  return pos == piece.size();
}

namespace {

// Whether `route` answers `method` for `pieces`, with the texts its parameters bind.
bool route_matches(const MockRouteEntry& route, std::string_view method,
                   const std::vector<std::string_view>& pieces, std::vector<PathBinding>& bound) {
  if (route.method != method) {
    return false;
  }
  bound.clear();
  const RouteSegment* part = route.segments.data();
  const RouteSegment* end = part + route.segments.size();
  for (std::string_view piece : pieces) {
    if (part == end) {
      return false;
    }
    const RouteSegment* piece_end = part + 1;
    while (piece_end != end && piece_end->joined) {
      ++piece_end;
    }
    if (piece_end == part + 1) {
      // A whole piece: a literal equal to it, or a parameter taking it.
      if (!part->is_param && part->text != piece) {
        return false;
      }
      if (part->is_param) {
        bound.emplace_back(&part->text, piece);
      }
    } else if (!piece_matches(part, piece_end, piece, bound)) {
      return false;
    }
    part = piece_end;
  }
  return part == end;
}

// The variables a matching route binds: each parameter's name to its text, later ones winning.
Environment route_environment(const std::vector<PathBinding>& bound) {
  Environment env;
  for (const auto& [name, text] : bound) {
    env.insert_or_assign(*name, make_string(std::string(text)));
  }
  return env;
}

HttpOutcome named_error(const ErrorKindInfo& error, std::optional<Value> payload) {
  return HttpOutcome::err(ErrorValue{std::string(error.name), error.status, std::string(error.name),
                                     std::move(payload)});
}

HttpOutcome respond(const MockResponse& response, const Environment& env) {
  if (response.error != nullptr) {
    std::optional<Value> payload;
    if (response.payload) {
      // A payload that fails to evaluate is left out; the error answer stands.
      if (Result<Value> value = evaluate(*response.payload, env); value.ok()) {
        payload = std::move(value.value());
      }
    }
    return named_error(*response.error, std::move(payload));
  }
  Result<Value> value = evaluate(response.value, env);
  if (!value.ok()) {
    return HttpOutcome::err(
        ErrorValue{"MockError", std::nullopt, value.failure().message, std::nullopt});
  }
  return HttpOutcome::ok(std::move(value.value()));
}

}  // namespace

MockServer build_mock_server(const lowered::Mock& mock) {
  MockServer server;
  server.routes.reserve(mock.routes.size());
  for (const lowered::MockRoute& route : mock.routes) {
    server.routes.push_back(
        MockRouteEntry{route.method, route.segments, mock_response(route.answer)});
  }
  return server;
}

HttpOutcome dispatch_mock(const MockServer& server, std::string_view method,
                          std::string_view path) {
  std::vector<std::string_view> pieces = path_pieces(path);
  std::string upper = upper_case(method);
  std::vector<PathBinding> bound;
  for (const MockRouteEntry& route : server.routes) {
    if (route_matches(route, upper, pieces, bound)) {
      return respond(route.response, route_environment(bound));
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
