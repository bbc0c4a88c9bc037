// Building the JSON documents of `--format json`.
#include "cli/json_output.h"

#include <cstdint>

#include "analysis/cost.h"
#include "analysis/explain.h"
#include "support/json.h"
#include "syntax/printer.h"

namespace quarn::cli {
namespace {

// Turns analysis and test results into JSON values, which json_text finally writes as text. Small
// helpers convert single facts such as counts, positions, costs and budgets, and the larger
// functions assemble them into objects. For a plan, explain_json calls block_json once per block,
// which calls waves_json, which calls operation_json; that one calls waves_json again for the
// block arms of a match, so nested plans come out as nested waves. Absent texts and budgets become
// null rather than missing members.
JsonValue text_or_null(const std::optional<std::string>& text) {
  return text ? JsonValue{*text} : JsonValue{JsonValue::Null{}};
}

// The range is tested before the cast: 9223372036854775807 still fits a signed 64-bit integer,
// while one more would turn negative if cast, so it is passed on unsigned.
JsonValue number(std::uint64_t value) {
  // Small counts read as plain integers; JSON has no unsigned type.
  return value <= static_cast<std::uint64_t>(INT64_MAX)
             ? JsonValue{static_cast<std::int64_t>(value)}
             : JsonValue{value};
}

JsonValue position(const syntax::Source& source, std::size_t offset) {
  syntax::LineCol at = source.line_col(offset);
  return make_object(
      {JsonMember{"line", number(at.line)}, JsonMember{"column", number(at.column)}});
}

JsonValue cost_json(const analysis::RequestCost& cost) {
  return make_object({JsonMember{"requests", number(cost.requests)},
                      JsonMember{"parallel", number(cost.parallel)},
                      JsonMember{"hops", number(cost.hops)}});
}

// Null means that no budget was declared. A declared budget lists only the limits it sets, so one
// with just `requests` 5 becomes {"requests": 5}, and one without limits becomes an empty object.
JsonValue budget_json(const std::optional<syntax::Budget>& budget) {
  if (!budget) {
    return JsonValue{JsonValue::Null{}};
  }
  std::vector<JsonMember> members;
  auto add = [&](const char* name, const std::optional<std::uint64_t>& limit) {
    if (limit) {
      members.push_back(JsonMember{name, number(*limit)});
    }
  };
  add("requests", budget->requests);
  add("parallel", budget->parallel);
  add("hops", budget->hops);
  return make_object(std::move(members));
}

JsonValue names_json(const std::vector<std::string>& names) {
  JsonValue::Array array;
  for (const std::string& name : names) {
    array.items.push_back(JsonValue{name});
  }
  return JsonValue{std::move(array)};
}

// Declared ahead because operation_json and waves_json call each other.
JsonValue waves_json(const analysis::ExecutionPlan& plan);

JsonValue operation_json(const analysis::PlanOp& op) {
  JsonValue::Array deps;
  for (std::size_t dep : op.deps) {
    deps.items.push_back(number(dep));
  }
  std::vector<JsonMember> members = {
      JsonMember{"index", number(op.index)},
      JsonMember{"operation", JsonValue{analysis::describe_operation(op)}},
      JsonMember{"binds", text_or_null(op.binds)},
      JsonMember{"reads", names_json({op.reads.begin(), op.reads.end()})},
      JsonMember{"depends_on", JsonValue{std::move(deps)}},
  };
  // Only a match operation gets an `arms` member; for other kinds match() gives null and the
  // member is left out.
  if (const auto* match = op.kind.match()) {
    JsonValue::Array arms;
    for (const analysis::PlanArm& arm : match->arms) {
      // Arms whose body is not a block have no plan and are skipped, so a position in this array
      // is not the arm's position in the program.
      if (const auto* block = std::get_if<analysis::PlanArm::BlockBody>(&arm.body)) {
        arms.items.push_back(
            make_object({JsonMember{"pattern", JsonValue{syntax::print_pattern(arm.pattern)}},
                         JsonMember{"waves", waves_json(*block->plan)}}));
      }
    }
    members.push_back(JsonMember{"arms", JsonValue{std::move(arms)}});
  }
  return make_object(std::move(members));
}

JsonValue waves_json(const analysis::ExecutionPlan& plan) {
  JsonValue::Array waves;
  for (const analysis::Wave& wave : plan.waves) {
    JsonValue::Array ops;
    // A wave holds indexes into plan.ops, not the operations themselves, so it must be read
    // together with the plan it came from.
    for (std::size_t index : wave) {
      ops.items.push_back(operation_json(plan.ops[index]));
    }
    waves.items.push_back(JsonValue{std::move(ops)});
  }
  return JsonValue{std::move(waves)};
}

// Builds the object shared by all block kinds. `extra` carries the members that only one kind has,
// such as `params` of a flow or `server` of a route, and is taken by value so that the common
// members can be appended to it.
JsonValue block_json(const char* kind, const std::string& name, const analysis::ExecutionPlan& plan,
                     analysis::CostAnalyzer& costs, const std::optional<syntax::Budget>& budget,
                     std::vector<JsonMember> extra = {}) {
  extra.push_back(JsonMember{"kind", JsonValue{std::string(kind)}});
  extra.push_back(JsonMember{"name", JsonValue{name}});
  extra.push_back(JsonMember{"cost", cost_json(costs.block_cost(plan))});
  extra.push_back(JsonMember{"budget", budget_json(budget)});
  extra.push_back(JsonMember{"waves", waves_json(plan)});
  return make_object(std::move(extra));
}

}  // namespace

// Appends to `out` without clearing it, so a caller can gather the diagnostics of several programs
// in one list.
void append_diagnostics_json(const std::vector<syntax::Diagnostic>& diagnostics,
                             std::string_view text, const std::string& file,
                             std::vector<JsonValue>& out) {
  syntax::Source source(text, file);
  for (const syntax::Diagnostic& diagnostic : diagnostics) {
    syntax::LineCol at = source.line_col(diagnostic.span.start);
    JsonValue::Array notes;
    for (const syntax::RelatedSpan& related : diagnostic.related) {
      syntax::LineCol where = source.line_col(related.span.start);
      notes.items.push_back(make_object({JsonMember{"message", JsonValue{related.message}},
                                         JsonMember{"line", number(where.line)},
                                         JsonMember{"column", number(where.column)}}));
    }
    // The general note has no place in the source, so its object has a message but no line or
    // column.
    if (diagnostic.note) {
      notes.items.push_back(make_object({JsonMember{"message", JsonValue{*diagnostic.note}}}));
    }
    // An end before the start is raised to the start: a span from 10 to 7 is reported as ending at
    // 10.
    std::size_t end = std::max(diagnostic.span.end, diagnostic.span.start);
    out.push_back(make_object({
        JsonMember{"file", JsonValue{file}},
        JsonMember{"line", number(at.line)},
        JsonMember{"column", number(at.column)},
        JsonMember{"end", position(source, end)},
        JsonMember{"severity", JsonValue{std::string(syntax::severity_text(diagnostic.severity))}},
        JsonMember{"message", JsonValue{diagnostic.message}},
        JsonMember{"help", text_or_null(diagnostic.help)},
        JsonMember{"notes", JsonValue{std::move(notes)}},
    }));
  }
}

JsonValue explain_json(const analysis::CheckedProgram& program, const std::string& file) {
  // One analyzer, built from the program's flows, serves all the blocks below.
  analysis::CostAnalyzer costs(program.flows);
  JsonValue::Array blocks;
  // A program without top-level operations gets no `main` block, whereas flows, routes and tests
  // are listed even when their plan is empty.
  if (!program.main.ops.empty()) {
    blocks.items.push_back(block_json("main", "main", program.main, costs, std::nullopt));
  }
  for (const analysis::PlannedFlow& flow : program.flows) {
    blocks.items.push_back(block_json("flow", flow.name, flow.plan, costs, flow.budget,
                                      {JsonMember{"params", names_json(flow.params)}}));
  }
  for (const analysis::PlannedServer& server : program.servers) {
    for (const analysis::PlannedRoute& route : server.routes) {
      std::string name = route.method + " " + analysis::route_path_text(route.path);
      // The server name is kept beside the route because two servers may declare the same method
      // and path.
      blocks.items.push_back(block_json("route", name, route.plan, costs, route.budget,
                                        {JsonMember{"server", JsonValue{server.name}}}));
    }
  }
  for (const analysis::PlannedTest& test : program.tests) {
    blocks.items.push_back(block_json("test", test.name, test.plan, costs, std::nullopt));
  }
  return make_object(
      {JsonMember{"file", JsonValue{file}}, JsonMember{"blocks", JsonValue{std::move(blocks)}}});
}

// The duration is converted from nanoseconds to seconds, so 1500000000 becomes 1.5. The message is
// used only for a failed test.
JsonValue test_outcome_json(const std::string& file, const runtime::TestOutcome& outcome) {
  return make_object({
      JsonMember{"file", JsonValue{file}},
      JsonMember{"name", JsonValue{outcome.name}},
      JsonMember{"outcome", JsonValue{std::string(outcome.passed ? "passed" : "failed")}},
      JsonMember{"duration", JsonValue{static_cast<double>(outcome.duration.count()) / 1e9}},
      JsonMember{"failure",
                 outcome.passed ? JsonValue{JsonValue::Null{}} : JsonValue{outcome.message}},
  });
}

std::string json_text(const JsonValue& value) {
  return write_indented_json(value) + "\n";
}

}  // namespace quarn::cli
