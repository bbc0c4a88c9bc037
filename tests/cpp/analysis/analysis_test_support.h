// Shared helpers of the analysis tests: a source text through the parser, the plan pass and the
// optimizer, and a compact one-line-per-operation dump of a plan.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/checked_program.h"
#include "analysis/optimizer.h"
#include "analysis/planner.h"
#include "syntax/parser.h"
#include "syntax/render.h"

namespace quarn::analysis::testing {

// Parses `text` (which must be free of syntax errors) and builds its plans.
inline ProgramPlans planned(std::string_view text) {
  syntax::ParseResult parsed = syntax::parse(text);
  EXPECT_TRUE(parsed.diagnostics.empty()) << text << "\n" << parsed.diagnostics.front().message;
  return build_plans(parsed.program);
}

struct Optimized {
  CheckedProgram program;
  std::vector<syntax::Diagnostic> warnings;
};

// Parses, plans and optimizes `text`; the result holds everything but the type table.
inline Optimized optimized(std::string_view text) {
  syntax::ParseResult parsed = syntax::parse(text);
  EXPECT_TRUE(parsed.diagnostics.empty()) << text << "\n" << parsed.diagnostics.front().message;
  ProgramPlans plans = build_plans(parsed.program);
  std::vector<syntax::Diagnostic> warnings =
      optimize_plans(plans.main, plans.flows, plans.tests, plans.servers);
  Optimized out;
  out.program.program = std::move(parsed.program);
  out.program.main = std::move(plans.main);
  out.program.flows = std::move(plans.flows);
  out.program.tests = std::move(plans.tests);
  out.program.servers = std::move(plans.servers);
  out.program.warnings = warnings;
  out.warnings = std::move(warnings);
  return out;
}

inline std::string join_indices(std::span<const std::size_t> indices) {
  std::string out;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    out += (i > 0 ? "," : "") + std::to_string(indices[i]);
  }
  return out;
}

template <typename Names>  // strings or views
std::string join_names(const Names& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += (i > 0 ? "," : "") + std::string(names[i]);
  }
  return out;
}

inline const char* kind_name(const PlanOp& op) {
  static const char* names[] = {"fetch",  "let",  "log",   "return",
                                "assert", "expr", "match", "flow call"};
  return names[op.kind.node.index()];
}

// "0 fetch->a r[] d[]; 1 log r[a] d[0] o[] dead" style, one entry per operation; `o[...]` only
// when there are ordering dependencies, `dead` only when not live.
inline std::string dump_ops(const ExecutionPlan& plan) {
  std::string out;
  for (const PlanOp& op : plan.ops) {
    if (!out.empty()) {
      out += "; ";
    }
    out += std::to_string(op.index) + " " + kind_name(op);
    if (op.binds) {
      out += "->" + *op.binds;
    }
    out += " r[" + join_names(op.reads) + "] d[" + join_indices(op.deps) + "]";
    if (!op.order_deps.empty()) {
      out += " o[" + join_indices(op.order_deps) + "]";
    }
    if (!op.live) {
      out += " dead";
    }
  }
  return out;
}

// "[0] [1,2] [3]".
inline std::string dump_waves(const ExecutionPlan& plan) {
  std::string out;
  for (const Wave& wave : plan.waves) {
    out += (out.empty() ? "[" : " [") + join_indices(wave) + "]";
  }
  return out;
}

inline std::vector<std::string> messages(const std::vector<syntax::Diagnostic>& diagnostics) {
  std::vector<std::string> out;
  for (const syntax::Diagnostic& d : diagnostics) {
    out.push_back(d.message);
  }
  return out;
}

}  // namespace quarn::analysis::testing
