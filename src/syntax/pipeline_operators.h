// The pipeline operators as one table (pipeline_operators.def): the parser reads a stage's
// arguments by it, the printer writes an operator's first spelling, the language server offers
// its spellings, and the runtime and the analyses switch over PipelineOperator.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <variant>

#include "support/pipeline_operator.h"
#include "syntax/program.h"

namespace quarn::syntax {

// What a pipeline stage does. The order is that of PipelineOp::Node's alternatives (checked
// below), so a stage's operator is the index of its node.
using quarn::PipelineOperator;

// What the parser reads between a stage's parentheses.
enum class PipelineArguments {
  kExpr,         // one expression
  kSortKey,      // `by: key`, then `asc` or `desc`
  kOptionalKey,  // nothing, or `by: key`
  kNone,         // nothing
};

struct PipelineOperatorRow {
  std::string_view spelling;
  PipelineOperator op;
  PipelineArguments arguments;
  std::string_view detail;  // one line of help
};

inline constexpr PipelineOperatorRow kPipelineOperators[] = {
#define QUARN_PIPELINE_OPERATOR(spelling, op, arguments, detail) \
  {#spelling, PipelineOperator::op, PipelineArguments::arguments, detail},
#include "syntax/pipeline_operators.def"
#undef QUARN_PIPELINE_OPERATOR
};

#define QUARN_PIPELINE_OPERATOR(spelling, op, arguments, detail)                                \
  static_assert(                                                                                \
      std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(PipelineOperator::op), \
                                                PipelineOp::Node>,                              \
                     PipelineOp::op>,                                                           \
      "PipelineOperator and PipelineOp::Node list the operators in one order");
#include "syntax/pipeline_operators.def"
#undef QUARN_PIPELINE_OPERATOR
static_assert(std::variant_size_v<PipelineOp::Node> ==
                  static_cast<std::size_t>(PipelineOperator::Sum) + 1,
              "every alternative of PipelineOp::Node has a PipelineOperator");

inline PipelineOperator pipeline_operator(const PipelineOp& op) {
  return static_cast<PipelineOperator>(op.node.index());
}

// The row spelled `spelling`, or null.
constexpr const PipelineOperatorRow* find_pipeline_operator(std::string_view spelling) {
  for (const PipelineOperatorRow& row : kPipelineOperators) {
    if (row.spelling == spelling) {
      return &row;
    }
  }
  return nullptr;
}

// The first spelling of `op`, the one the printer writes.
constexpr std::string_view pipeline_operator_name(PipelineOperator op) {
  for (const PipelineOperatorRow& row : kPipelineOperators) {
    if (row.op == op) {
      return row.spelling;
    }
  }
  return {};
}

}  // namespace quarn::syntax
