// Expression evaluation: turns lowered expressions into Values against a frame of slots and,
// inside pipeline arguments, a pipeline item. Synchronous; the only side
// effects are reading process environment variables and the `log` of an expression-position
// match block. Requests and flow calls are not evaluated here: the executor recognises them
// before it hands an expression over, and a call to an unknown name yields Null.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/lowered.h"
#include "runtime/eval/value.h"
#include "support/result.h"

namespace quarn::runtime {

// An evaluation failure: its message only, no source position.
using EvalError = Failure;

// What evaluation needs from whoever runs it, beyond variables.
struct EvalHost {
  // Receives each line an expression-position `log` writes, without its line feed. Empty:
  // the line goes to standard output.
  std::function<void(std::string_view line)> write_line;
};

// Writes `line` and a line feed to standard output and flushes it.
void write_stdout_line(std::string_view line);
// The same, straight to standard output whatever host the run has.
void write_line_to_stdout(std::string_view line);

// The slots of one run of a lowered unit: its captured names looked up once, its own slots
// filled as evaluation binds them. Small frames live inside the object; it must outlive every
// evaluation that uses it, and what its captures point at must outlive it.
class Frame {
 public:
  // Captures found by name in `env`; a name bound nowhere stays null.
  Frame(const lowered::Frame& layout, const Environment& env);
  // Captures found by slot in a block's `variables`; with `element` (a fan-out's element), the
  // captures that see the element take it instead.
  Frame(const lowered::Frame& layout, const BlockVariables& variables,
        const Value* element = nullptr);
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  const Value** slots() { return slots_; }

 private:
  static constexpr std::size_t kInline = 8;
  const Value* inline_[kInline] = {};
  std::unique_ptr<const Value*[]> heap_;
  const Value** slots_ = inline_;
};

// Where an expression is evaluated. Everything is borrowed and must outlive the evaluation.
struct EvalContext {
  const Value** slots = nullptr;   // the unit's frame (see Frame)
  const Value* item = nullptr;     // the pipeline item, if any
  const EvalHost* host = nullptr;  // null: log lines go to standard output
};

// The result of an evaluation that may borrow: a variable, field or pipeline item is handed
// out by reference instead of copied, so a predicate that reads a large variable costs nothing
// per element. A borrowed ValueRef is valid while what it borrows from is (the context's
// frame and item).
class ValueRef {
 public:
  ValueRef(Value owned) : owned_(std::move(owned)) {}  // NOLINT: implicit by design
  static ValueRef borrow(const Value& value) {
    ValueRef ref;
    ref.borrowed_ = &value;
    return ref;
  }

  const Value& get() const { return borrowed_ ? *borrowed_ : owned_; }
  bool is_borrowed() const { return borrowed_ != nullptr; }
  // The value itself: moved out when owned, copied when borrowed.
  Value take() && { return borrowed_ ? *borrowed_ : std::move(owned_); }

 private:
  ValueRef() = default;
  const Value* borrowed_ = nullptr;
  Value owned_;
};

// The value of `code` run on `env`.
Result<Value> evaluate(const lowered::Code& code, const Environment& env);
// The value of `code`, a unit of a block, run on the block's `variables` (and a fan-out's
// `element`, see Frame).
Result<Value> evaluate(const lowered::Code& code, const BlockVariables& variables,
                       const Value* element = nullptr);
// The value of `expr` in `context`, whose frame is that of the unit `expr` belongs to.
Result<Value> evaluate(const lowered::Expr& expr, const EvalContext& context);
Result<ValueRef> evaluate_ref(const lowered::Expr& expr, const EvalContext& context);

// The failure message of `assert cond` whose condition was false in `context`: "assertion
// failed: " and the condition's canonical text, and, where `assertion` says they may be
// evaluated again, both operands' values, "(left: 1, right: 2)".
std::string assertion_failure_message(const lowered::Assertion& assertion,
                                      const EvalContext& context);

// A pipeline or method argument `expr` applied to one list element `item`: a copy of the item
// when `expr` is null; a lambda's body with its parameter bound to the item; any other
// expression evaluated with the item as pipeline item. The context's own item is ignored.
Result<Value> apply_item_expr(const lowered::Expr* expr, const EvalContext& context,
                              const Value& item);
Result<ValueRef> apply_item_ref(const lowered::Expr* expr, const EvalContext& context,
                                const Value& item);

// The names a matching pattern binds, in pattern order.
using PatternBindings = std::vector<std::pair<std::string, Value>>;

// The bindings of `pattern` matched against `value`, or nullopt when it does not match.
std::optional<PatternBindings> match_pattern(const lowered::Pattern& pattern, const Value& value);

// The same for a statement-level match's pattern: each binding by its block variable.
using BlockBindings = std::vector<std::pair<lowered::Slot, Value>>;
std::optional<BlockBindings> match_block_pattern(const lowered::Pattern& pattern,
                                                 const Value& value);

}  // namespace quarn::runtime
