// The plan graph: waves as ranks, dependencies as edges, match arms as nested clusters.
#include "analysis/plan_graph.h"

#include <gtest/gtest.h>

#include <variant>

#include "analysis/driver.h"

namespace quarn::analysis {
namespace {

// Compares the complete Graphviz text that `plan_graph` writes for a compiled program, so
// indentation, quoting and order all count. `compile_source` returns a variant, and the graph is
// drawn from the `CheckedProgram` in it. Node ids join a cluster number and an operation index:
// `b1_1` is the second operation of `cluster_1`. The invisible edges between the wave labels make
// Graphviz place the waves in order.
TEST(PlanGraphTest, WavesDependenciesAndArms) {
  // The post has no earlier effect to wait for, so it shares wave 1 with the get; the return reads
  // both results and falls into wave 2.
  CompileOutcome compiled = compile_source(
      "endpoint api { base: \"https://x.example\" }\n"
      "fetch api /a -> a\n"
      "fetch POST api /b -> b\n"
      "return [a, b]\n"
      "flow f() {\n"
      "  let x = 1\n"
      "  match x {\n"
      "    v => { log \"one\" }\n"
      "  }\n"
      "}\n");
  // Ends the test if compilation failed, before `std::get` would throw.
  ASSERT_TRUE(std::holds_alternative<CheckedProgram>(compiled));
  // Cluster numbers run on into nested plans: main is 0, the flow 1 and its arm 2. The dashed edge
  // leads from the match to the arm's first operation.
  EXPECT_EQ(plan_graph(std::get<CheckedProgram>(compiled)),
            "digraph plan {\n"
            "  rankdir=TB;\n"
            "  node [fontname=\"Helvetica\"];\n"
            "  edge [fontname=\"Helvetica\"];\n"
            "  subgraph cluster_0 {\n"
            "    label=\"main\";\n"
            "    subgraph {\n"
            "      rank=same;\n"
            "      b0_0_wave1 [label=\"wave 1\", shape=plaintext];\n"
            "      b0_0 [label=\"fetch api /a -> a\", shape=box, style=bold];\n"
            "      b0_1 [label=\"fetch POST api /b -> b\", shape=box, style=bold];\n"
            "    }\n"
            "    subgraph {\n"
            "      rank=same;\n"
            "      b0_0_wave2 [label=\"wave 2\", shape=plaintext];\n"
            "      b0_2 [label=\"return\", shape=box, style=rounded];\n"
            "    }\n"
            "    b0_0_wave1 -> b0_0_wave2 [style=invis];\n"
            "    b0_0 -> b0_2;\n"
            "    b0_1 -> b0_2;\n"
            "  }\n"
            "  subgraph cluster_1 {\n"
            "    label=\"flow f()\";\n"
            "    subgraph {\n"
            "      rank=same;\n"
            "      b1_0_wave1 [label=\"wave 1\", shape=plaintext];\n"
            "      b1_0 [label=\"let -> x\", shape=box, style=rounded];\n"
            "    }\n"
            "    subgraph {\n"
            "      rank=same;\n"
            "      b1_0_wave2 [label=\"wave 2\", shape=plaintext];\n"
            "      b1_1 [label=\"match\", shape=box, style=rounded];\n"
            "    }\n"
            "    b1_0_wave1 -> b1_0_wave2 [style=invis];\n"
            "    b1_0 -> b1_1;\n"
            "    subgraph cluster_2 {\n"
            "      label=\"arm 1\";\n"
            "      subgraph {\n"
            "        rank=same;\n"
            "        b2_0_wave1 [label=\"wave 1\", shape=plaintext];\n"
            "        b2_0 [label=\"log\", shape=box, style=rounded];\n"
            "      }\n"
            "    }\n"
            "    b1_1 -> b2_0 [style=dashed];\n"
            "  }\n"
            "}\n");
}

TEST(PlanGraphTest, EmptyProgramIsAnEmptyGraph) {
  CompileOutcome compiled = compile_source("");
  // A main plan without operations gets no cluster, so only the header and the closing brace
  // remain.
  EXPECT_EQ(plan_graph(std::get<CheckedProgram>(compiled)),
            "digraph plan {\n  rankdir=TB;\n  node [fontname=\"Helvetica\"];\n"
            "  edge [fontname=\"Helvetica\"];\n}\n");
}

}  // namespace
}  // namespace quarn::analysis
