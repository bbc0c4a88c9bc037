// The checker's symbol index, read the way the language server reads it: every variable read
// leads to the declaration in scope, with its type; field reads name their record and field.
#include <gtest/gtest.h>

#include <string>

#include "analysis/driver.h"

namespace quarn::analysis {
namespace {

// Every read of the program as "name@offset -> declared text: type", one per line.
std::string reads_of(const std::string& text) {
  SourceAnalysis analysis = analyze_source(text);
  EXPECT_TRUE(analysis.diagnostics.empty()) << analysis.diagnostics.front().message;
  std::string out;
  for (const SymbolIndex::Read& read : analysis.symbols.reads) {
    const SymbolIndex::Variable& variable = analysis.symbols.variables[read.variable];
    syntax::Span declared = variable.declared;
    out += variable.name + "@" + std::to_string(read.span.start) + " -> " +
           text.substr(declared.start, declared.end - declared.start) + ": " +
           display_type(variable.type) + "\n";
  }
  return out;
}

TEST(SymbolIndex, ReadsLeadToTheDeclarationInScope) {
  struct Row {
    const char* name;
    const char* text;
    const char* reads;
  };
  const Row rows[] = {
      {"let, shadowed in a match arm", "let a = 1\nmatch a { a => a }",
       "a@16 -> let a = 1: Integer\na@25 -> a: Integer\n"},
      {"flow parameter and typed binding",
       "type U { n: Int }\nflow f(x: Int) { g(x) -> u: U\nreturn u }",
       "x@37 -> x: Int: Integer\nu@55 -> u: U\n"},
      {"lambda parameter and interpolation", "let xs = [1]\nlog xs.map(v => \"{v}\")",
       "xs@17 -> let xs = [1]: Integer[]\nv@31 -> v => \"{v}\": Integer\n"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(reads_of(row.text), row.reads) << row.name;
  }
}

TEST(SymbolIndex, FieldReadsNameTheirRecord) {
  SourceAnalysis analysis =
      analyze_source("type U { id: Int  name: String }\nflow f(u: U) { log u.name  log u.nope }");
  ASSERT_EQ(analysis.symbols.field_reads.size(), 2u);
  EXPECT_EQ(analysis.symbols.field_reads[0].record, "U");
  EXPECT_EQ(analysis.symbols.field_reads[0].field, 1u);
  EXPECT_EQ(analysis.symbols.field_reads[1].field, SymbolIndex::kNoField);
}

}  // namespace
}  // namespace quarn::analysis
