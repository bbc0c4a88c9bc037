// Request-cost analysis. A flow call costs the called flow's body, cut off where the flow is
// already on the call stack. Recomputing that at every call site is exponential in the depth
// of the call graph (a flow that calls the next twice, forty deep), so results are shared:
//
// - A flow on no call cycle never meets itself or its callers below its own call, so its cost
//   does not depend on the stack. It is computed once, callees first (the components of the
//   call graph come out of Tarjan's algorithm in that order), without recursion across flows.
// - Within a cycle the cost depends on which members of the cycle are on the stack, and only on
//   that set (not its order, not flows outside the cycle). Those costs are memoised by (flow,
//   set). Exact figures on cycles are a count of simple paths, which no algorithm computes in
//   polynomial time in general, so the exploration has a work and depth limit; past it the cost
//   saturates, which fails any budget rather than passing one wrongly.
#include "analysis/cost.h"

#include <algorithm>
#include <limits>
#include <span>
#include <string_view>

#include "support/flat_hash.h"

namespace quarn::analysis {
namespace {

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();
// Units of work (operations visited, key characters built) spent exploring one call cycle.
constexpr std::uint64_t kCycleWorkLimit = 1'000'000;
// Nested flow expansions inside one cycle; bounds the native stack.
constexpr std::size_t kCycleDepthLimit = 512;

std::uint64_t add_counts(std::uint64_t a, std::uint64_t b) {
  return a > kMaxCount - b ? kMaxCount : a + b;
}

RequestCost saturated_cost() {
  return {kMaxCount, kMaxCount, kMaxCount};
}

std::uint64_t multiply_counts(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > kMaxCount / b ? kMaxCount : a * b;
}

RequestCost max_cost(const RequestCost& a, const RequestCost& b) {
  return {std::max(a.requests, b.requests), std::max(a.parallel, b.parallel),
          std::max(a.hops, b.hops), a.unbounded || b.unbounded};
}

// `single` made once per element of a fan-out: N times the requests and the width with `max N`
// (hops unchanged), no bound without it.
RequestCost fanned_out(const RequestCost& single, const syntax::FanOut* fan_out) {
  if (fan_out == nullptr) {
    return single;
  }
  if (!fan_out->max) {
    return {kMaxCount, kMaxCount, single.hops, true};
  }
  return {multiply_counts(single.requests, *fan_out->max),
          multiply_counts(single.parallel, *fan_out->max), single.hops, single.unbounded};
}

}  // namespace

struct CostAnalyzer::State {
  // The exploration of one call cycle: its component and which members are on the stack.
  struct Walk {
    std::size_t component;
    std::string on_stack;  // one '\0' or '\1' per member, by member position
  };

  const std::vector<PlannedFlow>& flows;
  // Per flow: the flow a call of it is costed as, the last flow of its name, which is the one a
  // run calls (the two differ only for flows declared twice).
  std::vector<std::size_t> costed_as;
  std::vector<bool> blocked;              // on the caller's stack: calls cost nothing
  std::vector<std::size_t> component_of;  // per flow
  std::vector<std::size_t> position;      // per flow: its place among its component's members
  // The members of every component, component after component, each in ascending order;
  // component c holds member_list[member_start[c]] up to member_list[member_start[c + 1]].
  std::vector<std::size_t> member_list;
  std::vector<std::size_t> member_start{0};
  std::vector<bool> cyclic;        // per component: it holds a call cycle
  std::vector<RequestCost> entry;  // per flow: cost of a call from outside its component
  FlatHashMap<std::string, RequestCost> cycle_memo;  // by (component, flow, stack set)
  static constexpr std::size_t kKeptMemoCapacity = 1024;
  std::uint64_t cycle_work = 0;       // spent on the cycle being explored
  std::size_t cycle_depth = 0;        // nested expansions in the cycle being explored
  bool exhausted = false;             // the cycle being explored ran out of work or depth
  std::vector<RequestCost> op_costs;  // a stack of the operations' costs of plans being costed

  State(const std::vector<PlannedFlow>& all, const std::vector<std::string>& stack)
      : flows(all), blocked(all.size(), false), entry(all.size()) {
    FlatHashMap<std::string_view, std::size_t> last_of_name;
    last_of_name.reserve(flows.size());
    for (std::size_t i = 0; i < flows.size(); ++i) {
      last_of_name.insert_or_assign(flows[i].name, i);
    }
    costed_as.reserve(flows.size());
    for (const PlannedFlow& flow : flows) {
      costed_as.push_back(*last_of_name.find(flow.name));
    }
    for (const std::string& name : stack) {
      if (const std::size_t* found = last_of_name.find(name)) {
        blocked[*found] = true;
      }
    }
    find_components();
    for (std::size_t component = 0; component < cyclic.size(); ++component) {
      // Each cycle gets its own allowance, so one pathological cycle leaves the figures of
      // unrelated ones exact.
      cycle_work = 0;
      exhausted = false;
      // The memo only serves the cycle being explored: emptied between cycles it stays small
      // and in cache however many cycles the program has.
      cycle_memo.clear_keeping(kKeptMemoCapacity);
      for (std::size_t flow : members(component)) {
        if (blocked[flow]) {
          continue;
        }
        if (cyclic[component]) {
          Walk walk{component, std::string(members(component).size(), '\0')};
          entry[flow] = explore(flow, walk);
        } else {
          entry[flow] = plan_cost(flows[flow].plan, nullptr);
        }
      }
    }
  }

  std::span<const std::size_t> members(std::size_t component) const {
    return std::span<const std::size_t>(member_list)
        .subspan(member_start[component], member_start[component + 1] - member_start[component]);
  }

  std::optional<std::size_t> flow_called(const PlanOp& op) const {
    const auto* call = std::get_if<OpKind::FlowCall>(&op.kind.node);
    return call != nullptr && call->flow < flows.size() ? std::optional(costed_as[call->flow])
                                                        : std::nullopt;
  }

  // The flows the live operations of `plan` (and of its live matches' arm blocks) call.
  void add_calls(const ExecutionPlan& plan, std::vector<std::size_t>& out) const {
    for (const PlanOp& op : plan.ops) {
      if (!op.live) {
        continue;
      }
      if (auto flow = flow_called(op)) {
        out.push_back(*flow);
      } else if (const auto* match = op.kind.match()) {
        for (const PlanArm& arm : match->arms) {
          if (const auto* block = std::get_if<PlanArm::BlockBody>(&arm.body)) {
            add_calls(*block->plan, out);
          }
        }
      }
    }
  }

  // Tarjan's algorithm without recursion; components come out callees first.
  void find_components() {
    const std::size_t n = flows.size();
    // The calls of flow v are call_list[call_start[v]] up to call_list[call_start[v + 1]].
    std::vector<std::size_t> call_list;
    std::vector<std::size_t> call_start;
    call_start.reserve(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
      call_start.push_back(call_list.size());
      add_calls(flows[i].plan, call_list);
    }
    call_start.push_back(call_list.size());
    auto calls = [&](std::size_t v) {
      return std::span<const std::size_t>(call_list).subspan(call_start[v],
                                                             call_start[v + 1] - call_start[v]);
    };
    constexpr std::size_t kUnvisited = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> order(n, kUnvisited), low(n, 0);
    std::vector<bool> on_stack(n, false);
    std::vector<std::size_t> stack;
    std::vector<std::pair<std::size_t, std::size_t>> frames;  // (flow, next call to follow)
    component_of.assign(n, 0);
    position.assign(n, 0);
    std::size_t counter = 0;
    auto visit = [&](std::size_t v) {
      order[v] = low[v] = counter++;
      stack.push_back(v);
      on_stack[v] = true;
      frames.emplace_back(v, 0);
    };
    for (std::size_t root = 0; root < n; ++root) {
      if (order[root] != kUnvisited) {
        continue;
      }
      visit(root);
      while (!frames.empty()) {
        auto& [v, next] = frames.back();
        if (next < calls(v).size()) {
          std::size_t w = calls(v)[next++];
          if (order[w] == kUnvisited) {
            visit(w);
          } else if (on_stack[w]) {
            low[v] = std::min(low[v], order[w]);
          }
          continue;
        }
        std::size_t done = v;
        frames.pop_back();
        if (!frames.empty()) {
          std::size_t parent = frames.back().first;
          low[parent] = std::min(low[parent], low[done]);
        }
        if (low[done] != order[done]) {
          continue;
        }
        const std::size_t first = member_list.size();
        std::size_t w;
        do {
          w = stack.back();
          stack.pop_back();
          on_stack[w] = false;
          member_list.push_back(w);
        } while (w != done);
        std::sort(member_list.begin() + static_cast<std::ptrdiff_t>(first), member_list.end());
        std::span<const std::size_t> own_calls = calls(done);
        const std::size_t size = member_list.size() - first;
        bool has_cycle =
            size > 1 || std::find(own_calls.begin(), own_calls.end(), done) != own_calls.end();
        for (std::size_t i = 0; i < size; ++i) {
          component_of[member_list[first + i]] = cyclic.size();
          position[member_list[first + i]] = i;
        }
        member_start.push_back(member_list.size());
        cyclic.push_back(has_cycle);
      }
    }
  }

  RequestCost call_cost(std::size_t flow, Walk* walk) {
    if (blocked[flow]) {
      return {};
    }
    if (walk == nullptr || component_of[flow] != walk->component) {
      return entry[flow];
    }
    if (walk->on_stack[position[flow]] != '\0') {
      return {};
    }
    return explore(flow, *walk);
  }

  // The cost of calling `flow`, a member of the cycle `walk` explores, with the members marked
  // in `walk` on the stack.
  RequestCost explore(std::size_t flow, Walk& walk) {
    if (exhausted) {
      return saturated_cost();
    }
    if (cycle_depth >= kCycleDepthLimit) {
      exhausted = true;
      return saturated_cost();
    }
    walk.on_stack[position[flow]] = '\1';
    std::string key =
        std::to_string(walk.component) + ":" + std::to_string(position[flow]) + ":" + walk.on_stack;
    cycle_work += key.size();
    RequestCost cost;
    if (const RequestCost* found = cycle_memo.find(key)) {
      cost = *found;
    } else {
      ++cycle_depth;
      cost = plan_cost(flows[flow].plan, &walk);
      --cycle_depth;
      if (exhausted) {
        cost = saturated_cost();
      }
      cycle_memo.try_emplace(std::move(key), cost);
    }
    walk.on_stack[position[flow]] = '\0';
    return cost;
  }

  RequestCost op_cost(const PlanOp& op, Walk* walk) {
    if (!op.live) {
      return {};
    }
    if (op.kind.fetch() != nullptr) {
      // A single fetch's width is counted by its wave.
      RequestCost many = fanned_out({1, 1, 1}, fan_out_of(op));
      return fan_out_of(op) == nullptr ? RequestCost{1, 0, 1} : many;
    }
    if (auto flow = flow_called(op)) {
      return fanned_out(call_cost(*flow, walk), fan_out_of(op));
    }
    const auto* match = op.kind.match();
    if (match == nullptr) {
      return {};
    }
    RequestCost widest;
    for (const PlanArm& arm : match->arms) {
      if (const auto* block = std::get_if<PlanArm::BlockBody>(&arm.body)) {
        widest = max_cost(widest, plan_cost(*block->plan, walk));
      } else if (std::holds_alternative<PlanArm::Retry>(arm.body)) {
        widest = max_cost(widest, {5, 1, 5});
      }
    }
    return widest;
  }

  RequestCost plan_cost(const ExecutionPlan& plan, Walk* walk) {
    if (walk != nullptr) {
      cycle_work += plan.ops.size() + 1;
      if (cycle_work > kCycleWorkLimit) {
        exhausted = true;
      }
      if (exhausted) {
        return saturated_cost();
      }
    }
    // The operations' costs go on `op_costs` above those of the plans being costed around
    // this one (an arm's block, a flow of a cycle), and come off before returning.
    const std::size_t base = op_costs.size();
    RequestCost total;
    for (const PlanOp& op : plan.ops) {
      RequestCost cost = op_cost(op, walk);
      op_costs.push_back(cost);
      total.requests = add_counts(total.requests, cost.requests);
      total.parallel = std::max(total.parallel, cost.parallel);
      total.unbounded = total.unbounded || cost.unbounded;
    }
    const RequestCost* costs = op_costs.data() + base;
    for (const Wave& wave : plan.waves) {
      std::uint64_t fetches = 0;
      std::uint64_t calls = 0;  // the flow calls of a `parallel` block overlap one another
      std::uint64_t hops = 0;
      for (std::size_t index : wave) {
        const PlanOp& op = plan.ops[index];
        if (op.kind.fetch() != nullptr) {
          fetches = add_counts(fetches, fan_out_of(op) != nullptr ? costs[index].parallel : 1);
        } else if (op.effect_group != 0) {
          calls = add_counts(calls, costs[index].parallel);
        }
        hops = std::max(hops, costs[index].hops);
      }
      total.parallel = std::max({total.parallel, fetches, calls});
      total.hops = add_counts(total.hops, hops);
    }
    op_costs.resize(base);
    return total;
  }
};

CostAnalyzer::CostAnalyzer(const std::vector<PlannedFlow>& flows,
                           const std::vector<std::string>& call_stack)
    : state_(std::make_unique<State>(flows, call_stack)) {}

CostAnalyzer::~CostAnalyzer() = default;

RequestCost CostAnalyzer::block_cost(const ExecutionPlan& plan) {
  return state_->plan_cost(plan, nullptr);
}

RequestCost CostAnalyzer::flow_cost(std::size_t flow) {
  // A call of a flow from outside its component costs its body with nothing of its own
  // component on the stack; off a cycle that is exactly its body costed from an empty stack.
  if (!state_->blocked[flow] && !state_->cyclic[state_->component_of[flow]]) {
    return state_->entry[flow];
  }
  return state_->plan_cost(state_->flows[flow].plan, nullptr);
}

RequestCost block_cost(const ExecutionPlan& plan, const std::vector<PlannedFlow>& flows,
                       const std::vector<std::string>& call_stack) {
  return CostAnalyzer(flows, call_stack).block_cost(plan);
}

std::vector<syntax::Diagnostic> check_budget(const std::string& label, const syntax::Budget& budget,
                                             const RequestCost& cost) {
  std::vector<syntax::Diagnostic> out;
  // `message` builds the text only for a budget that is exceeded: most are not.
  auto over = [&](const std::optional<std::uint64_t>& limit, std::uint64_t value, auto&& message,
                  const char* help, const char* note) {
    if (limit && *limit < value) {
      out.push_back(syntax::Diagnostic::error(
                        message() + ", over its budget of " + std::to_string(*limit), budget.span)
                        .with_help(help)
                        .with_note(note));
    }
  };
  // With an unbounded fan-out the counts are saturated, not measured: say what makes them so.
  const bool unbounded = cost.unbounded;
  const char* fan_out_help =
      "bound the fan-out with `max N` (`for id in ids max 100`); a longer list then fails "
      "before any request is sent";
  const char* fan_out_note = "static request-cost analysis: a fan-out without `max` has no bound";
  over(
      budget.requests, cost.requests,
      [&] {
        return label + " can issue " +
               (unbounded ? "an unbounded number of" : "up to " + std::to_string(cost.requests)) +
               " requests";
      },
      unbounded ? fan_out_help
                : "reduce the fan-out (dedup, drop unused fetches, push calls behind a `match`) "
                  "or raise `budget(requests: N)`",
      unbounded ? fan_out_note
                : "static request-cost analysis: this is the worst case over every path");
  over(
      budget.parallel, cost.parallel,
      [&] {
        return label + " fans out to " +
               (unbounded ? "an unbounded number of" : std::to_string(cost.parallel)) +
               " concurrent requests";
      },
      unbounded ? fan_out_help
                : "serialize some calls (add a data dependency) or raise `budget(parallel: K)`",
      unbounded ? fan_out_note : "static request-cost analysis: the widest concurrent wave");
  over(
      budget.hops, cost.hops,
      [&] {
        return label + " has a critical path of " + std::to_string(cost.hops) + " sequential hops";
      },
      "remove a data dependency so more calls run in one wave, or raise `budget(hops: M)`",
      "static request-cost analysis: sequential round-trips dominate latency");
  return out;
}

std::vector<syntax::Diagnostic> analyze_costs(const std::vector<PlannedFlow>& flows,
                                              const std::vector<PlannedServer>& servers) {
  std::vector<syntax::Diagnostic> out;
  auto budgeted = [](const auto& block) { return block.budget.has_value(); };
  bool has_budget = std::any_of(flows.begin(), flows.end(), budgeted);
  for (const PlannedServer& server : servers) {
    has_budget = has_budget || std::any_of(server.routes.begin(), server.routes.end(), budgeted);
  }
  if (!has_budget) {
    return out;
  }
  CostAnalyzer analyzer(flows);
  auto check = [&](const std::string& label, const syntax::Budget& budget,
                   const RequestCost& cost) {
    for (syntax::Diagnostic& d : check_budget(label, budget, cost)) {
      out.push_back(std::move(d));
    }
  };
  for (std::size_t i = 0; i < flows.size(); ++i) {
    if (flows[i].budget) {
      check("flow `" + flows[i].name + "`", *flows[i].budget, analyzer.flow_cost(i));
    }
  }
  for (const PlannedServer& server : servers) {
    for (const PlannedRoute& route : server.routes) {
      if (route.budget) {
        check("route `" + route.method + " " + route_path_text(route.path) + "`", *route.budget,
              analyzer.block_cost(route.plan));
      }
    }
  }
  return out;
}

}  // namespace quarn::analysis
