// Writing execution plans in the DOT language.
#include "analysis/plan_graph.h"

#include <cstdio>
#include <variant>

#include "analysis/explain.h"

namespace quarn::analysis {
namespace {

// `text` as a DOT double-quoted string: quotes and backslashes escaped, line breaks as "\n".
std::string dot_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      // Dropped, so a CRLF line break comes out as a single "\n" in the label.
      case '\r':
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// Collects the graph's text in one string and draws every cluster number from one counter. Call
// `block` for each block in the order wanted, then `finish` once.
class GraphWriter {
 public:
  // Writes one block as a cluster labelled `label`.
  void block(const std::string& label, const ExecutionPlan& plan) {
    // Taken before `waves` runs, because the block arms found there draw further numbers from the
    // same counter.
    const std::size_t id = next_block_++;
    out_ += "  subgraph cluster_" + std::to_string(id) + " {\n";
    out_ += "    label=" + dot_string(label) + ";\n";
    waves(plan, id, "    ");
    out_ += "  }\n";
  }

  // Closes the brace opened in `out_`. The text is moved out, so the writer must not be used
  // afterwards.
  std::string finish() { return std::move(out_) + "}\n"; }

 private:
  // `op` is the position in the plan's `ops`: operation 5 of block 2 is "b2_5". The block number
  // keeps equal positions in different blocks apart.
  static std::string node(std::size_t block, std::size_t op) {
    return "b" + std::to_string(block) + "_" + std::to_string(op);
  }

  // The waves of `plan` (nodes named after block `id`), then its dependency edges; the block
  // arms of a match follow as nested clusters linked to their match.
  void waves(const ExecutionPlan& plan, std::size_t id, const std::string& indent) {
    // A block without waves still gets one node, so its cluster has something to show and the edge
    // from an enclosing match has a target. The name must match the "_none" name built for that
    // edge.
    if (plan.waves.empty()) {
      out_ += indent + node(id, 0) + "_none [label=\"(no live operations)\", shape=plaintext];\n";
      return;
    }
    for (std::size_t k = 0; k < plan.waves.size(); ++k) {
      // Waves are numbered from 1 here: the second wave of block 0 is "b0_0_wave2".
      const std::string wave_node = node(id, 0) + "_wave" + std::to_string(k + 1);
      out_ += indent + "subgraph {\n" + indent + "  rank=same;\n";
      out_ += indent + "  " + wave_node + " [label=\"wave " + std::to_string(k + 1) +
              "\", shape=plaintext];\n";
      for (std::size_t index : plan.waves[k]) {
        const PlanOp& op = plan.ops[index];
        const bool fetch = op.kind.fetch() != nullptr;
        out_ += indent + "  " + node(id, index) + " [label=" +
                dot_string(describe_operation(op) + (op.binds ? " -> " + *op.binds : "")) +
                (fetch ? ", shape=box, style=bold" : ", shape=box, style=rounded") +
                (fan_out_of(op) != nullptr ? ", peripheries=2" : "") + "];\n";
      }
      out_ += indent + "}\n";
      // Keeps the wave labels in order down the page even where no dependency does.
      if (k > 0) {
        // `k` counts from 0, so it is also the one-based number of the previous wave: at k = 1 the
        // edge runs from "_wave1" to "_wave2".
        out_ += indent + node(id, 0) + "_wave" + std::to_string(k) + " -> " + wave_node +
                " [style=invis];\n";
      }
    }
    for (const Wave& wave : plan.waves) {
      for (std::size_t index : wave) {
        for (std::size_t dep : plan.ops[index].deps) {
          // Dead operations get no node from the waves, and DOT would create a bare one for an
          // edge that names it. The range check must come first, as it guards the lookup.
          if (dep < plan.ops.size() && plan.ops[dep].live) {
            out_ += indent + node(id, dep) + " -> " + node(id, index) + ";\n";
          }
        }
      }
    }
    for (const Wave& wave : plan.waves) {
      for (std::size_t index : wave) {
        const auto* match = plan.ops[index].kind.match();
        if (match == nullptr) {
          continue;
        }
        for (std::size_t arm = 0; arm < match->arms.size(); ++arm) {
          // Only block arms have a plan to draw. The label still counts every arm, so a match
          // whose second arm alone is a block shows "arm 2".
          const auto* body = std::get_if<PlanArm::BlockBody>(&match->arms[arm].body);
          if (body == nullptr) {
            continue;
          }
          const std::size_t inner = next_block_++;
          out_ += indent + "subgraph cluster_" + std::to_string(inner) + " {\n";
          out_ += indent + "  label=\"arm " + std::to_string(arm + 1) + "\";\n";
          // Recurses, so a match inside the arm nests its own clusters in this one.
          waves(*body->plan, inner, indent + "  ");
          out_ += indent + "}\n";
          // A DOT edge joins nodes, not clusters, so the link goes to the first operation of the
          // arm's first wave, which must not be empty, or to the placeholder node.
          const std::string first = body->plan->waves.empty()
                                        ? node(inner, 0) + "_none"
                                        : node(inner, body->plan->waves[0][0]);
          out_ += indent + node(id, index) + " -> " + first + " [style=dashed];\n";
        }
      }
    }
  }

  std::string out_ =
      "digraph plan {\n  rankdir=TB;\n  node [fontname=\"Helvetica\"];\n"
      "  edge [fontname=\"Helvetica\"];\n";
  // Shared by top-level blocks and match arms: Graphviz takes subgraphs of one name as the same
  // subgraph, so no number may be used twice.
  std::size_t next_block_ = 0;
};

}  // namespace

std::string plan_graph(const CheckedProgram& program) {
  GraphWriter writer;
  // A script with no operations gets no cluster, while an empty flow, route or test is still drawn
  // with its placeholder.
  if (!program.main.ops.empty()) {
    writer.block("main", program.main);
  }
  for (const PlannedFlow& flow : program.flows) {
    std::string params;
    for (const std::string& param : flow.params) {
      params += (params.empty() ? "" : ", ") + param;
    }
    writer.block("flow " + flow.name + "(" + params + ")", flow.plan);
  }
  for (const PlannedServer& server : program.servers) {
    for (const PlannedRoute& route : server.routes) {
      writer.block(
          "server " + server.name + ": route " + route.method + " " + route_path_text(route.path),
          route.plan);
    }
  }
  for (const PlannedTest& test : program.tests) {
    writer.block("test " + test.name, test.plan);
  }
  return writer.finish();
}

}  // namespace quarn::analysis
