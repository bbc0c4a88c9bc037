// The compiled form of one accepted source text and the planned records of its flows, tests and
// servers. Everything here owns its data: plans share the nodes they need with the tree they
// were built from and keep it alive, so the records stay valid after any Program is gone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/plan.h"
#include "analysis/types.h"
#include "syntax/diagnostic.h"
#include "syntax/program.h"

namespace quarn::analysis {

struct PlannedFlow {
  std::optional<syntax::Budget> budget;
  std::string name;
  std::vector<std::string> params;  // parameter names in declaration order
  ExecutionPlan plan;               // the body's plan
};

struct PlannedTest {
  std::string name;                // the description, raw text between the quotes
  std::vector<std::string> mocks;  // `using mock` names directly in the body, in order
  ExecutionPlan plan;
};

struct PlannedRoute {
  std::optional<syntax::Budget> budget;
  std::string method;                     // as written
  std::vector<syntax::PathSegment> path;  // copied from the declaration
  std::vector<std::string> path_params;   // names of `{var}` segments, in path order
  syntax::Span span;                      // the route declaration's span
  ExecutionPlan plan;
};

struct PlannedServer {
  std::string name;
  std::string base;                   // the text parts of a literal `base` setting, else empty
  std::optional<std::uint16_t> port;  // a literal `port` setting clamped into 1..65535
  std::vector<PlannedRoute> routes;   // in source order
};

// The plans of every block of a program, in source order.
struct ProgramPlans {
  ExecutionPlan main;  // all top-level statements, wherever they stand between declarations
  std::vector<PlannedFlow> flows;
  std::vector<PlannedTest> tests;
  std::vector<PlannedServer> servers;
};

struct CheckedProgram {
  syntax::Program program;
  std::vector<std::string> endpoint_names;  // each once; order not significant
  std::vector<std::string> type_names;      // each once; order not significant
  TypeTable types;                          // each declared record with its fields, by name
  ExecutionPlan main;
  std::vector<PlannedFlow> flows;
  std::vector<PlannedTest> tests;
  std::vector<PlannedServer> servers;
  std::vector<syntax::Diagnostic> warnings;  // every warning of every pass, in order produced
};

}  // namespace quarn::analysis
