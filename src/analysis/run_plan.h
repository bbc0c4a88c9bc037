// The plans as the runtime runs them: every operation with only its lowered members, its binding,
// its place in the waves and the texts its messages show, worked out when the plans are lowered
// (lower_plans.cpp). The executor, the fan-out and the fetch step read this and nothing else of
// the plans; the reports (cost, explain, plan graph) read the tree nodes of plan.h.
//
// Nothing here depends on the program tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "analysis/lowered.h"
#include "analysis/lowered_declarations.h"

namespace quarn::analysis {

// Ascending indices of operations that do not depend on each other and may run concurrently.
using Wave = std::vector<std::size_t>;

// A fan-out as the runtime runs it: the element's name, the list, the bound and the text that
// names it in messages ("`for id in ids max 100`").
struct FanOutPlan {
  std::string name;
  lowered::Code list;
  std::optional<std::uint64_t> max;
  std::string label;
};

// The expressions of a fetch lowered for the runtime, one unit each, and what its pipeline can
// see of the body's elements.
struct FetchCode {
  // The request path: prepared text appended as is, each piece followed, when `hole` is set, by
  // the next of `path_holes` as one encoded segment.
  struct PathPiece {
    std::string text;
    bool hole = false;
  };
  std::vector<PathPiece> path;
  std::vector<lowered::Code> path_holes;                      // the template's holes, in order
  std::vector<std::pair<std::string, lowered::Code>> params;  // name and value, in order
  std::vector<std::pair<std::string, lowered::Code>> headers;
  std::optional<lowered::Code> body;
  lowered::Pipeline pipeline;
  // The fields of a body element the pipeline can observe (see element_fields_read), and the
  // fields its leading filter reads (see leading_filter_fields); nullopt where that is unknown.
  std::optional<std::vector<std::string>> element_fields;
  std::optional<std::vector<std::string>> filter_fields;
};

struct RunPlan;

// One operation as the runtime runs it. The alternatives follow the statement forms.
struct RunOp {
  struct Fetch {
    std::string method;  // upper case
    std::string endpoint;
    // The endpoint's id (see OpKind::Fetch); absent when no endpoint of that name is declared.
    std::optional<std::size_t> endpoint_id;
    bool result_typed = false;    // the binding is written `Result<T, E>` (per element)
    bool binds_response = false;  // the binding is written `Response<T>`, also inside a Result
    // The written type the body is checked against (T of `Result<T, E>` and of `Response<T>`),
    // or null when the binding has no written type.
    lowered::Ptr<lowered::TypeShape> contract;
    // When `contract` is a list (possibly optional): its element type, which a body read
    // element by element is checked against; null otherwise.
    lowered::Ptr<lowered::TypeShape> element_contract;
    std::shared_ptr<const FetchCode> code;
    std::shared_ptr<const FanOutPlan> fan_out_plan;  // null without a fan-out
  };
  struct Let {
    lowered::Ptr<lowered::Code> code;
  };
  struct Log {
    lowered::Ptr<lowered::Code> code;
  };
  struct Return {
    lowered::Ptr<lowered::Code> code;  // null for a bare `return`
  };
  struct Assert {
    lowered::Ptr<lowered::Code> code;  // its frame also serves `assertion`
    lowered::Ptr<lowered::Assertion> assertion;
  };
  struct Expr {
    lowered::Ptr<lowered::Code> code;
  };
  struct Arm {
    enum class Kind { Expr, Block, Retry };
    Kind kind = Kind::Expr;
    lowered::Ptr<lowered::Pattern> pattern;  // binds block variables (Pattern::Bind::block)
    lowered::Ptr<lowered::Code> expr;        // of an expression arm
    std::shared_ptr<const RunPlan> plan;     // of a block arm
    std::vector<std::pair<bool, lowered::Code>> retry_steps;  // (is a wait, step), in order
  };
  struct Match {
    lowered::Ptr<lowered::Code> scrutinee;
    std::vector<Arm> arms;
    // The scrutinee's name when it is a plain variable (and its block variable), and the index
    // of the operation a `retry` arm repeats for it: the nearest live fetch before the match
    // that binds it.
    std::optional<std::string> scrutinee_var;
    lowered::Slot scrutinee_slot = lowered::kNoSlot;
    std::optional<std::size_t> retried_fetch;
  };
  struct FlowCall {
    std::size_t flow = 0;  // the flow's id
    std::shared_ptr<const std::vector<lowered::Code>> args;
    std::shared_ptr<const FanOutPlan> fan_out_plan;  // null for a single call
    bool result_typed = false;                       // under a fan-out: each call is a Result
  };
  using Node = std::variant<Fetch, Let, Log, Return, Assert, Expr, Match, FlowCall>;
  Node node;
  std::optional<std::string> binds;            // the variable the operation defines
  lowered::Slot bind_slot = lowered::kNoSlot;  // its block variable
  // Flow calls written next to each other in one `parallel { }` share a group number (0: none).
  std::size_t effect_group = 0;
  bool live = true;
};

struct RunPlan {
  std::vector<RunOp> ops;  // in source order, live or not, so wave indices hold
  std::vector<Wave> waves;
  // The names of the block's variables by slot (see lowered::BlockLayout), shared with the
  // plans of its match arms: a run of the block holds that many variables.
  std::shared_ptr<const std::vector<std::string>> variables;
};

// The slot of the block variable `name` of `plan` (a top-level plan), or kNoSlot when the block
// never reads or binds it. For the entry points, which bind names from outside; a search.
lowered::Slot find_variable(const RunPlan& plan, std::string_view name);

// A flow as a call runs it.
struct RunFlow {
  std::string name;
  std::size_t id = 0;               // its place among the program's flows
  std::vector<std::string> params;  // parameter names in declaration order
  std::shared_ptr<const RunPlan> plan;
  // Each parameter's block variable, in declaration order; kNoSlot for one the body never reads.
  std::vector<lowered::Slot> param_slots;
};

}  // namespace quarn::analysis
