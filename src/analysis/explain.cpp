// The explain report's text, section by section.
#include "analysis/explain.h"

#include <cstdint>

#include "analysis/cost.h"
#include "analysis/driver.h"
#include "support/escape.h"
#include "support/overloaded.h"
#include "syntax/printer.h"
#include "syntax/render.h"

namespace quarn::analysis {
namespace {

// Two spaces per level, so level 2 gives four.
std::string spaces(std::size_t level) {
  return std::string(level * 2, ' ');
}

// Three requests, two in parallel and one hop give "  [≤ 3 requests, up to 2 in parallel, 1 hop
// deep]". With `unbounded` set, the request and parallel numbers are not printed, but the hop
// count still is. The two leading spaces separate the text from the heading it is appended to.
std::string cost_text(const RequestCost& cost) {
  std::string requests = cost.unbounded ? "unbounded requests"
                                        : "\u2264 " + std::to_string(cost.requests) + " request" +
                                              (cost.requests == 1 ? "" : "s");
  std::string parallel = cost.unbounded ? "unbounded" : "up to " + std::to_string(cost.parallel);
  return "  [" + requests + ", " + parallel + " in parallel, " + std::to_string(cost.hops) +
         " hop" + (cost.hops == 1 ? "" : "s") + " deep]";
}

std::string budget_text(const std::optional<syntax::Budget>& budget) {
  if (!budget) {
    return "";
  }
  std::string parts;
  // Limits that are absent are left out, and the comma depends on what has been added so far. With
  // requests 10 and hops 2 the result is "  (budget: requests ≤ 10, hops ≤ 2)".
  auto add = [&](const char* name, const std::optional<std::uint64_t>& limit) {
    if (limit) {
      parts +=
          (parts.empty() ? "" : ", ") + std::string(name) + " \u2264 " + std::to_string(*limit);
    }
  };
  add("requests", budget->requests);
  add("parallel", budget->parallel);
  add("hops", budget->hops);
  // A budget that sets none of the three limits prints nothing, just like an absent one.
  return parts.empty() ? "" : "  (budget: " + parts + ")";
}

// A test description as a quoted string literal.
std::string quoted(const std::string& text) {
  std::string out;
  append_quoted(out, text, kVisibleEscapes);
  return out;
}

}  // namespace

// Starts with a space because it is appended to an operation's text: the name `id` with a maximum
// of 20 gives " for each id, ≤ 20".
std::string fan_out_text(const syntax::FanOut& fan_out) {
  return " for each " + fan_out.name + ", " +
         (fan_out.max ? "\u2264 " + std::to_string(*fan_out.max) : std::string("unbounded"));
}

std::string describe_operation(const PlanOp& op) {
  std::string text = std::visit(
      Overloaded{
          [](const Box<OpKind::Fetch>& boxed) {
            const OpKind::Fetch& fetch = *boxed;
            // GET is treated as the default and left out, so only other methods appear between
            // "fetch" and the endpoint.
            std::string method = fetch.method == "GET" ? "" : fetch.method + " ";
            return "fetch " + method + fetch.endpoint + " " + route_path_text(fetch.path->segments);
          },
          [](const OpKind::Let&) { return std::string("let"); },
          [](const OpKind::Log&) { return std::string("log"); },
          [](const OpKind::Return&) { return std::string("return"); },
          [](const OpKind::Assert&) { return std::string("assert"); },
          [](const OpKind::Expr&) { return std::string("expr"); },
          [](const Box<OpKind::Match>&) { return std::string("match"); },
          // A flow call reads as the expression statement it is written as; fanned out, as
          // the call it repeats.
          [](const OpKind::FlowCall& call) {
            if (!call.fan_out) {
              return std::string("expr");
            }
            // std::get throws if the node is not a call, so a fanned-out flow call must hold an
            // Expr::Call here. Only the callee is printed; the arguments are shortened to "(..)".
            const auto& written = std::get<syntax::Expr::Call>(call.call->node);
            return "call " + syntax::print_expr(*written.callee) + "(..)";
          },
      },
      op.kind.node);
  // The fan-out is appended in one place for all kinds of operation, so the visitor's branches
  // must not add it themselves.
  const syntax::FanOut* fan_out = fan_out_of(op);
  return fan_out != nullptr ? text + fan_out_text(*fan_out) : text;
}

namespace {

// Calls itself for plans nested in match arms. `level` sets the indentation of the wave lines, and
// operations sit one level deeper.
void append_waves(const ExecutionPlan& plan, std::size_t level, std::string& out) {
  const std::string indent = spaces(level);
  if (plan.waves.empty()) {
    out += indent + "(no live operations)\n";
    return;
  }
  for (std::size_t k = 0; k < plan.waves.size(); ++k) {
    const Wave& wave = plan.waves[k];
    std::uint64_t fetches = 0;
    bool unbounded = false;
    // The wave is walked twice: the parallel note belongs on the heading, so fetches are counted
    // before any operation is printed. Other operations are not counted, nor are fetches inside a
    // match arm, which show up in that arm's own waves.
    for (std::size_t index : wave) {
      const PlanOp& op = plan.ops[index];
      if (op.kind.fetch() == nullptr) {
        continue;
      }
      const syntax::FanOut* fan_out = fan_out_of(op);
      unbounded = unbounded || (fan_out != nullptr && !fan_out->max);
      // A plain fetch counts as one and a fanned-out one as its maximum: one plain fetch beside a
      // fan-out of at most 5 gives 6. Without a maximum the 0 has no effect, because `unbounded`
      // then replaces the number. A total of 0 or 1 gets no note.
      fetches += fan_out == nullptr ? 1 : fan_out->max.value_or(0);
    }
    out += indent + "wave " + std::to_string(k + 1) + ":";
    if (unbounded) {
      out += "  \u2016 unbounded requests in parallel";
    } else if (fetches > 1) {
      out += "  \u2016 " + std::to_string(fetches) + " requests in parallel";
    }
    out += "\n";
    for (std::size_t index : wave) {
      const PlanOp& op = plan.ops[index];
      out += indent + "  \u2022 " + describe_operation(op) + (op.binds ? " -> " + *op.binds : "") +
             "\n";
      const auto* match = op.kind.match();
      if (match == nullptr) {
        continue;
      }
      for (const PlanArm& arm : match->arms) {
        // Only arms with a block body have a plan of their own; other arms print nothing. Two
        // levels deeper puts the nested waves beneath the bullet of their match: at level 1 the
        // bullet is indented by 4 spaces and the nested waves by 6.
        if (const auto* block = std::get_if<PlanArm::BlockBody>(&arm.body)) {
          append_waves(*block->plan, level + 2, out);
        }
      }
    }
  }
}

}  // namespace

std::string explain_report(const CheckedProgram& program) {
  std::string out =
      "execution plan (inferred parallelism + request cost)\n" + std::string(52, '=') + "\n";
  // One analyzer, built from all the flows, serves the script, the flows and the routes.
  CostAnalyzer costs(program.flows);
  // A program without top-level operations gets no `main` section. Flows, routes and tests are
  // listed even when their plan is empty, and append_waves then prints "(no live operations)".
  if (!program.main.ops.empty()) {
    out += "\nmain:" + cost_text(costs.block_cost(program.main)) + "\n";
    append_waves(program.main, 1, out);
  }
  for (const PlannedFlow& flow : program.flows) {
    std::string params;
    for (std::size_t i = 0; i < flow.params.size(); ++i) {
      params += (i > 0 ? ", " : "") + flow.params[i];
    }
    out += "\nflow " + flow.name + "(" + params + "):" + cost_text(costs.block_cost(flow.plan)) +
           budget_text(flow.budget) + "\n";
    append_waves(flow.plan, 1, out);
  }
  for (const PlannedServer& server : program.servers) {
    out += "\nserver " + server.name + ":\n";
    for (const PlannedRoute& route : server.routes) {
      out += "  route " + route.method + " " + route_path_text(route.path) + ":" +
             cost_text(costs.block_cost(route.plan)) + budget_text(route.budget) + "\n";
      // Starts at level 2 because the route heading is itself indented by one level under its
      // server.
      append_waves(route.plan, 2, out);
    }
  }
  // Tests show only their waves, with neither cost nor budget in the heading.
  for (const PlannedTest& test : program.tests) {
    out += "\ntest " + quoted(test.name) + ":\n";
    append_waves(test.plan, 1, out);
  }
  return out;
}

Result<std::string> explain_source(std::string_view text, const std::string& source_name) {
  CompileOutcome outcome = compile_source(text);
  // Diagnostics in the outcome mean that there is no program to report on. They are rendered here
  // because `text` is needed along with their spans.
  if (auto* diagnostics = std::get_if<std::vector<syntax::Diagnostic>>(&outcome)) {
    return Failure{syntax::render_diagnostics(*diagnostics, text, source_name)};
  }
  return explain_report(std::get<CheckedProgram>(outcome));
}

}  // namespace quarn::analysis
