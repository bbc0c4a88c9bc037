// The plan pass over a whole program, and the settings of servers that the run set-up needs.
#include "analysis/planner.h"

#include <algorithm>

#include "support/node_arena.h"
#include "support/overloaded.h"

namespace quarn::analysis {
namespace {

using namespace syntax;

void add_mock_names(const std::vector<Stmt>& stmts, std::vector<std::string>& out) {
  for (const Stmt& stmt : stmts) {
    if (const auto* mock = std::get_if<Stmt::UsingMock>(&stmt.node)) {
      out.push_back(mock->name);
    }
  }
}

// The concatenated text parts of a string literal; interpolations are skipped.
std::string literal_text(const Expr::Str& str) {
  std::string out;
  for (const StrPart& part : str.parts) {
    if (const auto* text = std::get_if<StrPart::Text>(&part.node)) {
      out += text->text;
    }
  }
  return out;
}

// Reads `base` and `port` from the settings; an entry whose first value is not a literal of
// the expected kind is ignored, and a later valid entry replaces an earlier one.
void read_server_settings(const ServerDecl& server, PlannedServer& out) {
  for (const ConfigEntry& entry : server.config) {
    if (entry.values.empty()) {
      continue;
    }
    const Expr& first = entry.values.front();
    if (entry.key == "base") {
      if (const auto* str = std::get_if<Expr::Str>(&first.node)) {
        out.base = literal_text(*str);
      }
    } else if (entry.key == "port") {
      if (const auto* number = std::get_if<Expr::Int>(&first.node)) {
        out.port = static_cast<std::uint16_t>(std::clamp<std::int64_t>(number->value, 1, 65535));
      }
    }
  }
}

PlannedRoute plan_route(const RouteDecl& route, const std::shared_ptr<const void>& tree,
                        PlanScratch& scratch) {
  PlannedRoute out{.budget = route.budget,
                   .method = route.method,
                   .path = route.path.segments,
                   .path_params = {},
                   .span = route.span,
                   .plan = plan_block(route.body.stmts, tree, scratch)};
  for (const PathSegment& segment : route.path.segments) {
    const auto* param = std::get_if<PathSegment::Param>(&segment.node);
    if (param == nullptr) {
      continue;
    }
    if (const auto* var = std::get_if<Expr::Var>(&param->expr.node)) {
      out.path_params.push_back(var->name);
    }
  }
  return out;
}

}  // namespace

ProgramPlans build_plans(const syntax::Program& program) {
  return build_plans(std::make_shared<const syntax::Program>(program));
}

ProgramPlans build_plans(const std::shared_ptr<const syntax::Program>& program) {
  // The boxed parts of the plans (fetches, the plans of match arms) are placed in blocks in the
  // order they are built, and go back to the heap a block at a time.
  NodeArena::Scope arena;
  ProgramPlans plans;
  PlanScratch scratch;
  std::shared_ptr<const void> tree = program;
  std::vector<const Stmt*> script;
  for (const Item& item : program->items) {
    std::visit(Overloaded{
                   [&](const Stmt& stmt) { script.push_back(&stmt); },
                   [](const EndpointDecl&) {},
                   [](const TypeDecl&) {},
                   [&](const FlowDecl& flow) {
                     PlannedFlow planned{.budget = flow.budget.as_optional(),
                                         .name = flow.name,
                                         .params = {},
                                         .plan = plan_block(flow.body.stmts, tree, scratch)};
                     for (const Param& param : flow.params) {
                       planned.params.push_back(param.name);
                     }
                     plans.flows.push_back(std::move(planned));
                   },
                   [](const MockDecl&) {},
                   [&](const TestDecl& test) {
                     PlannedTest planned{.name = test.description,
                                         .mocks = {},
                                         .plan = plan_block(test.body.stmts, tree, scratch)};
                     add_mock_names(test.body.stmts, planned.mocks);
                     plans.tests.push_back(std::move(planned));
                   },
                   [&](const ServerDecl& server) {
                     PlannedServer planned{
                         .name = server.name, .base = {}, .port = std::nullopt, .routes = {}};
                     read_server_settings(server, planned);
                     for (const RouteDecl& route : server.routes) {
                       planned.routes.push_back(plan_route(route, tree, scratch));
                     }
                     plans.servers.push_back(std::move(planned));
                   },
               },
               item.node);
  }
  plans.main = plan_block(script, tree, scratch);
  resolve_plans(*program, plans);
  return plans;
}

}  // namespace quarn::analysis
