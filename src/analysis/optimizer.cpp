// Deduplication, dead-request elimination and wave formation over one plan at a time.
#include "analysis/optimizer.h"

#include <algorithm>
#include <string_view>

#include "support/flat_hash.h"
#include "support/overloaded.h"
#include "syntax/printer.h"

namespace quarn::analysis {
namespace {

using syntax::Diagnostic;

template <typename Items, typename Text>
std::string join(const Items& items, Text text, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += separator;
    }
    out += text(items[i]);
  }
  return out;
}

std::string request_text(const OpKind::Fetch& fetch) {
  return "`" + fetch.endpoint + " " + route_path_text(fetch.path->segments) + "`";
}

std::string type_text(const Shared<syntax::TypeRef>& type) {
  return type ? syntax::print_type(*type) : std::string();
}

// What two GETs with the same request key share for certain, without printing an expression:
// endpoint, literal path segments and the number of query parameters and pipeline stages.
std::string request_shape(const OpKind::Fetch& fetch) {
  return fetch.endpoint + (fetch.fan_out ? " for " : " ") + route_path_text(fetch.path->segments) +
         " " + std::to_string(fetch.params.size()) + " " + std::to_string(fetch.headers.size()) +
         " " + std::to_string(fetch.pipeline.size());
}

// For each operation, whether it is a GET whose shape another GET of the plan shares; only
// those can have a duplicate, so only their request keys are worth computing. The shape begins
// with the endpoint, so a GET alone in using its endpoint needs no shape at all. Empty for a
// plan of fewer than two GETs, which has no duplicate.
std::vector<bool> gets_with_twins(const ExecutionPlan& plan) {
  auto get_of = [](const PlanOp& op) {
    const auto* fetch = op.kind.fetch();
    return fetch != nullptr && fetch->method == "GET" ? fetch : nullptr;
  };
  if (std::count_if(plan.ops.begin(), plan.ops.end(), get_of) < 2) {
    return {};
  }
  std::vector<bool> out(plan.ops.size(), false);
  FlatHashMap<std::string_view, std::size_t> per_endpoint;
  for (const PlanOp& op : plan.ops) {
    if (const auto* fetch = get_of(op)) {
      ++per_endpoint[fetch->endpoint];
    }
  }
  std::vector<std::string> shapes(plan.ops.size());
  FlatHashMap<std::string_view, std::size_t> counts;  // views `shapes`
  for (const PlanOp& op : plan.ops) {
    const auto* fetch = get_of(op);
    if (fetch != nullptr && per_endpoint[fetch->endpoint] > 1) {
      shapes[op.index] = request_shape(*fetch);
      ++counts[shapes[op.index]];
    }
  }
  for (const PlanOp& op : plan.ops) {
    out[op.index] = !shapes[op.index].empty() && counts[shapes[op.index]] > 1;
  }
  return out;
}

struct Reuse {
  std::size_t later = 0;
  std::size_t earlier = 0;
  std::string name;  // the earlier operation's bound name
};

// Step 1. A later GET whose key equals an earlier bound GET's becomes `let later = earlier`.
// Two refinements keep the rewrite from changing what the program computes: the earlier
// variable must still hold the earlier result at the later operation (no operation in between
// assigned it), and both bindings must carry the same written type (a typed binding validates
// its contract or wraps a `Result`, an untyped one does not). A refused candidate becomes the
// entry later identical requests reuse. True when an operation was rewritten.
bool deduplicate(ExecutionPlan& plan, std::vector<Diagnostic>& diagnostics) {
  struct Entry {
    std::size_t index;
    std::string name;
  };
  FlatHashMap<std::string, Entry> by_key;
  FlatHashMap<std::string, std::size_t> latest_writer;
  std::vector<Reuse> reuses;
  // A GET with a shape of its own has no duplicate and is never one: its key would find no
  // entry, and the entry it left would never be found.
  std::vector<bool> candidates = gets_with_twins(plan);
  if (std::find(candidates.begin(), candidates.end(), true) == candidates.end()) {
    return false;
  }
  for (PlanOp& op : plan.ops) {
    const auto* fetch = op.kind.fetch();
    if (fetch != nullptr && candidates[op.index]) {
      std::string key = request_key(*fetch, op);
      Entry* found = by_key.find(key);
      if (found == nullptr) {
        if (op.binds) {
          by_key.try_emplace(std::move(key), Entry{op.index, *op.binds});
        }
      } else if (op.binds) {
        const Entry& entry = *found;
        const auto& earlier = *plan.ops[entry.index].kind.fetch();
        const std::size_t* writer = latest_writer.find(entry.name);
        bool still_bound = writer != nullptr && *writer == entry.index;
        if (still_bound && type_text(earlier.bind_type) == type_text(fetch->bind_type)) {
          reuses.push_back({op.index, entry.index, entry.name});
        } else {
          *found = Entry{op.index, *op.binds};
        }
      }
    }
    if (op.live && op.kind.match() != nullptr) {
      for (std::string& name : op_writes(op)) {
        latest_writer[std::move(name)] = op.index;
      }
    } else if (op.live && op.binds) {
      latest_writer[*op.binds] = op.index;  // what op_writes gives for any other operation
    }
  }
  for (const Reuse& reuse : reuses) {
    PlanOp& op = plan.ops[reuse.later];
    const auto& fetch = *op.kind.fetch();
    diagnostics.push_back(
        Diagnostic::warning(
            "duplicate request " + request_text(fetch) + " reuses an identical earlier call",
            op.span)
            .with_note("request deduplication: the network is hit once; the second call is free"));
    auto earlier = Shared<syntax::Expr>::make({syntax::Expr::Var{reuse.name}, op.span});
    op.reads = {std::get<syntax::Expr::Var>(earlier->node).name};  // kept by the operation
    op.kind.node = OpKind::Let{std::move(earlier), nullptr};
    op.deps = {reuse.earlier};
  }
  return !reuses.empty();
}

// Step 2. Effects are needed, and so is everything a needed operation depends on. `deps`
// point backwards, so one pass from the last operation to the first closes the set; `live`
// marks what is needed so far. True when every operation is live.
bool eliminate_dead(ExecutionPlan& plan, std::vector<Diagnostic>& diagnostics) {
  for (PlanOp& op : plan.ops) {
    op.live = false;
  }
  for (std::size_t i = plan.ops.size(); i-- > 0;) {
    PlanOp& op = plan.ops[i];
    op.live = op.live || op.effect;
    if (op.live) {
      for (std::size_t dep : op.deps) {
        plan.ops[dep].live = true;
      }
    }
  }
  bool all_live = true;
  for (const PlanOp& op : plan.ops) {
    all_live = all_live && op.live;
    const auto* fetch = op.kind.fetch();
    if (fetch != nullptr && !op.live) {
      std::string message = "request " + request_text(*fetch) + " is never used and was eliminated";
      diagnostics.push_back(Diagnostic::warning(std::move(message), op.span)
                                .with_note("dead-request elimination: 0 bytes were sent for it"));
    }
  }
  return all_live;
}

// Working storage of the optimizer, kept over every plan of a program.
struct OptimizerScratch {
  PlanScratch plan;
  std::vector<std::size_t> level;       // per operation of the plan being optimized
  std::vector<std::size_t> wave_sizes;  // per level
};

// Step 3. An operation's level is one more than the highest level among the live operations
// it must follow (0 when there is none); wave k holds the live operations of level k. The
// levels are counted first, so each wave is allocated once at its size. `order_deps` are
// recomputed over the live operations unless `order_deps_current`.
void form_waves(ExecutionPlan& plan, bool order_deps_current, OptimizerScratch& scratch) {
  if (!order_deps_current) {
    compute_order_deps(plan.ops, scratch.plan);
  }
  std::vector<std::size_t>& level = scratch.level;
  std::vector<std::size_t>& sizes = scratch.wave_sizes;
  level.assign(plan.ops.size(), 0);
  sizes.clear();
  for (const PlanOp& op : plan.ops) {
    if (!op.live) {
      continue;
    }
    std::size_t own = 0;
    for (const auto* list : {&op.deps, &op.order_deps}) {
      for (std::size_t dep : *list) {
        if (plan.ops[dep].live) {
          own = std::max(own, level[dep] + 1);
        }
      }
    }
    level[op.index] = own;
    if (sizes.size() <= own) {
      sizes.resize(own + 1, 0);
    }
    ++sizes[own];
  }
  std::vector<Wave> waves(sizes.size());
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    waves[k].reserve(sizes[k]);
  }
  for (const PlanOp& op : plan.ops) {
    if (op.live) {
      waves[level[op.index]].push_back(op.index);
    }
  }
  std::erase_if(waves, [](const Wave& wave) { return wave.empty(); });
  plan.waves = std::move(waves);
}

void optimize_plan(ExecutionPlan& plan, std::vector<syntax::Diagnostic>& diagnostics,
                   OptimizerScratch& scratch) {
  const bool rewritten = deduplicate(plan, diagnostics);
  const bool all_live = eliminate_dead(plan, diagnostics);
  // The planner computed `order_deps` with every operation live: while that still holds and no
  // operation was rewritten, computing them again would give the same lists.
  form_waves(plan, all_live && !rewritten, scratch);
  for (PlanOp& op : plan.ops) {
    auto* match = op.kind.match();
    if (match == nullptr) {
      continue;
    }
    for (PlanArm& arm : match->arms) {
      if (auto* block = std::get_if<PlanArm::BlockBody>(&arm.body)) {
        optimize_plan(*block->plan, diagnostics, scratch);
      }
    }
  }
}

}  // namespace

std::string request_key(const OpKind::Fetch& fetch, const PlanOp& op) {
  std::string key = "GET " + fetch.endpoint;
  for (const syntax::PathSegment& segment : fetch.path->segments) {
    if (!segment.joined) {
      key += '/';
    }
    std::visit(Overloaded{
                   [&](const syntax::PathSegment::Literal& literal) { key += literal.text; },
                   [&](const syntax::PathSegment::Param& param) {
                     key += "{" + syntax::print_expr(param.expr) + "}";
                   },
               },
               segment.node);
  }
  std::vector<std::string> params;
  for (const syntax::QueryParam& param : fetch.params) {
    params.push_back(param.name + "=" + syntax::print_expr(param.value));
  }
  std::sort(params.begin(), params.end());
  key += "?" + join(
                   params, [](const std::string& s) { return s; }, "&");
  // Requests that differ in a header or a body are different requests.
  for (const syntax::HeaderEntry& header : fetch.headers) {
    key += "#header:" + syntax::print_name(header.name) + "=" + syntax::print_expr(header.value);
  }
  if (fetch.body) {
    key += "#body:" + syntax::print_expr(*fetch.body);
  }
  for (const syntax::PipelineOp& stage : fetch.pipeline) {
    key += "|" + syntax::print_op(stage);
  }
  // A fan-out's name means one element; the same text without it means something else.
  if (fetch.fan_out) {
    key += "#" + syntax::print_fan_out(*fetch.fan_out);
  }
  std::vector<std::string> deps;
  for (std::size_t dep : op.deps) {
    deps.push_back(std::to_string(dep));
  }
  std::sort(deps.begin(), deps.end());
  auto same = [](const std::string& s) { return s; };
  auto text = [](std::string_view s) { return std::string(s); };
  return key + "#reads[" + join(op.reads, text, ",") + "]#deps[" + join(deps, same, ",") + "]";
}

void optimize_plan(ExecutionPlan& plan, std::vector<syntax::Diagnostic>& diagnostics) {
  OptimizerScratch scratch;
  optimize_plan(plan, diagnostics, scratch);
}

std::vector<syntax::Diagnostic> optimize_plans(ExecutionPlan& main, std::vector<PlannedFlow>& flows,
                                               std::vector<PlannedTest>& tests,
                                               std::vector<PlannedServer>& servers) {
  std::vector<syntax::Diagnostic> diagnostics;
  OptimizerScratch scratch;
  optimize_plan(main, diagnostics, scratch);
  for (PlannedFlow& flow : flows) {
    optimize_plan(flow.plan, diagnostics, scratch);
  }
  for (PlannedTest& test : tests) {
    optimize_plan(test.plan, diagnostics, scratch);
  }
  for (PlannedServer& server : servers) {
    for (PlannedRoute& route : server.routes) {
      optimize_plan(route.plan, diagnostics, scratch);
    }
  }
  return diagnostics;
}

}  // namespace quarn::analysis
