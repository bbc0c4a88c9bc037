// Route tables and request matching for served programs.
#include "serve/router.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <utility>

#include "analysis/lower.h"
#include "runtime/record/mocks.h"
#include "support/utf8.h"

namespace quarn::serve {
namespace {

using analysis::ExecutionPlan;
using analysis::OpKind;
using analysis::PlanArm;
using runtime::path_pieces;
using runtime::upper_case;
using syntax::Expr;

// `{ key: inner }`: the record a marked `return` evaluates to.
Expr wrap_under(const std::string& key, Expr inner) {
  syntax::Span span = inner.span;
  Expr::Record record;
  record.fields.push_back(syntax::RecordField{key, Box<Expr>(std::move(inner)), span});
  return Expr{std::move(record), span};
}

// Wraps the value of every `return` of `plan`, and of the block arms of its matches.
void mark_returns(ExecutionPlan& plan, const ReturnMarkers& markers) {
  for (analysis::PlanOp& op : plan.ops) {
    if (auto* ret = std::get_if<OpKind::Return>(&op.kind.node)) {
      if (!ret->value) {
        continue;  // a bare `return` answers like a route without one
      }
      Expr value = ret->value.get();
      const std::string* key = &markers.value;
      if (auto* record = std::get_if<Expr::Record>(&value.node);
          record && record->type_name == "Response") {
        record->type_name.reset();
        key = &markers.response;
      }
      ret->value = analysis::Shared<Expr>::make(wrap_under(*key, std::move(value)));
      ret->code = std::make_shared<const lowered::Code>(
          analysis::lower_expr(*ret->value, plan.layout.get()));
    } else if (auto* match = op.kind.match()) {
      for (PlanArm& arm : match->arms) {
        if (auto* block = std::get_if<PlanArm::BlockBody>(&arm.body)) {
          mark_returns(block->plan.get(), markers);
        }
      }
    }
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

using Bindings = std::vector<runtime::PathBinding>;

// Whether `route` matches the decoded `pieces`, with what its parameters bind.
bool segments_match(const ServedRoute& route, const std::vector<std::string>& pieces,
                    Bindings& bound) {
  if (route.segments.size() != pieces.size()) {
    return false;
  }
  bound.clear();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const ServedRoute::Segment& segment = route.segments[i];
    if (!segment.parts.empty()) {
      const lowered::RouteSegment* parts = segment.parts.data();
      if (!runtime::piece_matches(parts, parts + segment.parts.size(), pieces[i], bound)) {
        return false;
      }
    } else if (segment.is_param) {
      bound.emplace_back(&segment.text, pieces[i]);
    } else if (segment.text != pieces[i]) {
      return false;
    }
  }
  return true;
}

// How specific a segment is: a literal before a mixed segment before a parameter.
int segment_rank(const ServedRoute::Segment& segment) {
  return !segment.parts.empty() ? 1 : segment.is_param ? 2 : 0;
}

// Whether `a` is more specific than `b` (both match the same pieces): at the first position
// where their segments differ in kind, the more specific one wins.
bool more_specific(const ServedRoute& a, const ServedRoute& b) {
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    int rank_a = segment_rank(a.segments[i]);
    int rank_b = segment_rank(b.segments[i]);
    if (rank_a != rank_b) {
      return rank_a < rank_b;
    }
  }
  return false;
}

// A route's literal text as the decoded request paths it must equal: escapes written in the
// route decoded (kept as written when one is broken, which no request can then match).
std::string decoded_literal(const std::string& text) {
  std::optional<std::string> decoded = percent_decode(text);
  return decoded ? *decoded : text;
}

}  // namespace

ReturnMarkers ReturnMarkers::draw() {
  std::random_device source;
  char random[33];
  std::snprintf(random, sizeof random, "%08x%08x%08x%08x", source(), source(), source(), source());
  return ReturnMarkers{std::string("\x01return.") + random, std::string("\x01response.") + random};
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    int high = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
    int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return decoded;
}

RouteTable build_route_table(const analysis::PlannedServer& server, const ReturnMarkers& markers) {
  RouteTable table{server.name, server.port, {}};
  std::vector<ServedRoute::Segment> base;
  for (std::string_view piece : path_pieces(server.base)) {
    base.push_back(ServedRoute::Segment{false, std::string(piece), {}});
  }
  for (const analysis::PlannedRoute& planned : server.routes) {
    ServedRoute route;
    route.method = upper_case(planned.method);
    route.segments = base;
    std::string path_text;
    for (const ServedRoute::Segment& segment : base) {
      path_text += "/" + segment.text;
    }
    for (const syntax::PathSegment& segment : planned.path) {
      ServedRoute::Segment part;
      if (const auto* literal = std::get_if<syntax::PathSegment::Literal>(&segment.node)) {
        part = ServedRoute::Segment{false, decoded_literal(literal->text), {}};
        path_text += (segment.joined ? "" : "/") + literal->text;
      } else {
        const auto& param = std::get<syntax::PathSegment::Param>(segment.node);
        const auto* var = std::get_if<Expr::Var>(&param.expr.node);
        part = ServedRoute::Segment{true, var ? var->name : std::string(), {}};
        path_text += (segment.joined ? "{" : "/{") + (var ? var->name : std::string("..")) + "}";
      }
      if (!segment.joined || route.segments.size() == base.size()) {
        route.segments.push_back(std::move(part));
        continue;
      }
      // A part joined to the one before it: the two belong to one mixed segment.
      ServedRoute::Segment& mixed = route.segments.back();
      if (mixed.parts.empty()) {
        mixed.parts.push_back(lowered::RouteSegment{mixed.is_param, std::move(mixed.text), false});
        mixed.is_param = false;
        mixed.text.clear();
      }
      mixed.parts.push_back(lowered::RouteSegment{part.is_param, std::move(part.text), true});
    }
    route.display = route.method + " " + (path_text.empty() ? "/" : path_text);
    ExecutionPlan plan = planned.plan;
    mark_returns(plan, markers);
    plan.run = analysis::make_run_plan(plan);
    route.plan = std::make_shared<const ExecutionPlan>(std::move(plan));
    table.routes.push_back(std::move(route));
  }
  return table;
}

RouteMatch match_route(const RouteTable& table, std::string_view method, std::string_view path) {
  std::vector<std::string> pieces;
  for (std::string_view raw : path_pieces(path)) {
    std::optional<std::string> piece = percent_decode(raw);
    if (!piece || !is_valid_utf8(*piece)) {
      return RouteMatch{
          RouteMatch::BadPath{"the path holds a broken percent escape or bytes "
                              "that are not UTF-8"}};
    }
    // A dot segment cannot name anything: clients resolve them away before sending, and as a
    // parameter passed on upstream it would climb the upstream path.
    if (*piece == "." || *piece == "..") {
      return RouteMatch{RouteMatch::BadPath{"the path holds a `.` or `..` segment"}};
    }
    pieces.push_back(std::move(*piece));
  }
  std::string wanted = upper_case(method);
  const ServedRoute* best = nullptr;
  const ServedRoute* best_get = nullptr;
  std::vector<std::string> allowed;
  Bindings bound;
  Bindings best_bound;
  Bindings best_get_bound;
  for (const ServedRoute& route : table.routes) {
    if (!segments_match(route, pieces, bound)) {
      continue;
    }
    if (std::find(allowed.begin(), allowed.end(), route.method) == allowed.end()) {
      allowed.push_back(route.method);
    }
    if (route.method == wanted && (!best || more_specific(route, *best))) {
      best = &route;
      best_bound = bound;
    }
    if (route.method == "GET" && (!best_get || more_specific(route, *best_get))) {
      best_get = &route;
      best_get_bound = bound;
    }
  }
  bool head_via_get = false;
  if (!best && wanted == "HEAD" && best_get) {
    best = best_get;
    best_bound = std::move(best_get_bound);
    head_via_get = true;
  }
  if (best) {
    RouteMatch::Found found{best, {}, head_via_get};
    for (const auto& [name, text] : best_bound) {
      if (!name->empty()) {
        found.params.insert_or_assign(*name, runtime::make_string(std::string(text)));
      }
    }
    return RouteMatch{std::move(found)};
  }
  if (allowed.empty()) {
    return RouteMatch{RouteMatch::NotFound{}};
  }
  if (std::find(allowed.begin(), allowed.end(), "GET") != allowed.end() &&
      std::find(allowed.begin(), allowed.end(), "HEAD") == allowed.end()) {
    allowed.push_back("HEAD");
  }
  std::string allow;
  for (const std::string& name : allowed) {
    allow += (allow.empty() ? "" : ", ") + name;
  }
  return RouteMatch{RouteMatch::MethodNotAllowed{std::move(allow)}};
}

}  // namespace quarn::serve
