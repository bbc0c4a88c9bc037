// The pipeline operator table against the parser and the printer: every spelling parses with
// the arguments its row declares into a stage of its operator, and the printed stage (written
// with the operator's first spelling) parses back to the same stage.
#include "syntax/pipeline_operators.h"

#include <gtest/gtest.h>

#include <string>

#include "syntax/parser.h"
#include "syntax/printer.h"

namespace quarn::syntax {
namespace {

// The one stage of `fetch api /x | <stage>`, or nothing when it does not parse cleanly.
std::optional<PipelineOp> parse_stage_text(const std::string& stage) {
  ParseResult parsed = parse("fetch api /x | " + stage + "\n");
  if (!parsed.diagnostics.empty() || parsed.program.items.size() != 1) {
    return std::nullopt;
  }
  const auto* stmt = std::get_if<Stmt>(&parsed.program.items[0].node);
  const auto* fetch = stmt ? std::get_if<Stmt::Fetch>(&stmt->node) : nullptr;
  if (fetch == nullptr || (*fetch)->pipeline.size() != 1) {
    return std::nullopt;
  }
  return (*fetch)->pipeline[0];
}

TEST(PipelineOperators, EverySpellingParsesAndPrintsAsItsOperator) {
  for (const PipelineOperatorRow& row : kPipelineOperators) {
    std::string arguments;
    switch (row.arguments) {
      case PipelineArguments::kExpr:
        arguments = ".a";
        break;
      case PipelineArguments::kSortKey:
        arguments = "by: .a desc";
        break;
      case PipelineArguments::kOptionalKey:
        arguments = "by: .a";
        break;
      case PipelineArguments::kNone:
        break;
    }
    const std::string text = std::string(row.spelling) + "(" + arguments + ")";
    std::optional<PipelineOp> stage = parse_stage_text(text);
    ASSERT_TRUE(stage) << text;
    EXPECT_EQ(pipeline_operator(*stage), row.op) << text;
    const std::string printed = print_op(*stage);
    EXPECT_EQ(printed.substr(0, printed.find('(')), pipeline_operator_name(row.op)) << text;
    std::optional<PipelineOp> again = parse_stage_text(printed);
    ASSERT_TRUE(again) << printed;
    EXPECT_EQ(print_op(*again), printed);
  }
}

}  // namespace
}  // namespace quarn::syntax
