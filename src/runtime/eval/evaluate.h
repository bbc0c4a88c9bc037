// Expression evaluation: turns expressions of the program model into Values against an
// Environment and, inside pipeline arguments, a pipeline item. Synchronous; the only side
// effects are reading process environment variables and the `log` of an expression-position
// match block. Requests and flow calls are not evaluated here: the executor recognises them
// before it hands an expression over, and a call to an unknown name yields Null.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/eval/value.h"
#include "support/result.h"
#include "syntax/program.h"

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

// Names bound on top of the environment while part of an expression is evaluated: a lambda
// parameter or a pattern binding (one `name` and its `value`), or the `let`s of a match arm
// block (a whole set of `names`). Frames chain outwards; an inner binding of a name hides outer
// ones and the environment. This stands in for the environment copies those constructs make,
// so no environment is ever copied during evaluation.
struct LocalBinding {
  std::string_view name = {};
  const Value* value = nullptr;
  const Environment* names = nullptr;  // when set, the frame binds these instead of `name`
  const LocalBinding* outer = nullptr;
};

// Where an expression is evaluated. Everything is borrowed and must outlive the evaluation.
struct EvalContext {
  const Environment& env;
  const Value* item = nullptr;           // the pipeline item, if any
  const LocalBinding* locals = nullptr;  // innermost local binding, if any
  const EvalHost* host = nullptr;        // null: log lines go to standard output
};

// The result of an evaluation that may borrow: a variable, field or pipeline item is handed
// out by reference instead of copied, so a predicate that reads a large variable costs nothing
// per element. A borrowed ValueRef is valid while what it borrows from is (the context's
// environment, locals and item).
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

// The value of `expr` in `env`, with `item` as the pipeline item when it is not null.
Result<Value> evaluate(const syntax::Expr& expr, const Environment& env,
                       const Value* item = nullptr);
Result<Value> evaluate(const syntax::Expr& expr, const EvalContext& context);
Result<ValueRef> evaluate_ref(const syntax::Expr& expr, const EvalContext& context);

// The failure message of `assert cond` whose condition was false in `context`: "assertion
// failed: " and the condition's canonical text, and for a comparison both operands' values,
// "(left: 1, right: 2)". The operands are evaluated again for this, so the values are left
// out when either side could act (a match with a `log`) or reads the process environment,
// whose values may be credentials.
std::string assertion_failure_message(const syntax::Expr& cond, const EvalContext& context);

// The value of the call `callee(args)` in `context`: the built-in functions and methods.
Result<Value> call_builtin(const syntax::Expr& callee, const std::vector<syntax::Expr>& args,
                           const EvalContext& context);

// A pipeline or method argument `expr` applied to one list element `item`: a copy of the item
// when `expr` is null; a lambda's body with its parameter bound to the item; any other
// expression evaluated with the item as pipeline item. The context's own item is ignored.
Result<Value> apply_item_expr(const syntax::Expr* expr, const EvalContext& context,
                              const Value& item);
Result<ValueRef> apply_item_ref(const syntax::Expr* expr, const EvalContext& context,
                                const Value& item);

// The names a matching pattern binds, in pattern order.
using PatternBindings = std::vector<std::pair<std::string, Value>>;

// The bindings of `pattern` matched against `value`, or nullopt when it does not match.
std::optional<PatternBindings> match_pattern(const syntax::Pattern& pattern, const Value& value);

}  // namespace quarn::runtime
