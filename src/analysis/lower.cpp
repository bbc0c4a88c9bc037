// Lowering of expressions, patterns and pipelines: one walk over the tree per unit, names
// resolved as the walk opens and closes their bindings.
#include "analysis/lower.h"

#include <cstddef>
#include <type_traits>

#include "support/overloaded.h"
#include "syntax/pipeline_operators.h"
#include "syntax/printer.h"

namespace quarn::analysis {

namespace L = lowered;
using syntax::Expr;

namespace {

// The lowered operators list the tree's in the same order.
static_assert(static_cast<int>(L::UnaryOp::Neg) == static_cast<int>(syntax::UnaryOp::Neg));
constexpr bool same(L::BinaryOp a, syntax::BinOp b) {
  // Compares by numeric value because the casts in unary_op and binary_op carry nothing else
  // across; equal spelling of two enumerators proves nothing.
  return static_cast<int>(a) == static_cast<int>(b);
}
// Reordering either enum stops the build here instead of turning, say, a subtraction into a
// multiplication at run time. Only the operators listed are checked, so a new one needs its own
// term.
static_assert(
    same(L::BinaryOp::Add, syntax::BinOp::Add) && same(L::BinaryOp::Sub, syntax::BinOp::Sub) &&
    same(L::BinaryOp::Mul, syntax::BinOp::Mul) && same(L::BinaryOp::Eq, syntax::BinOp::Eq) &&
    same(L::BinaryOp::Ne, syntax::BinOp::Ne) && same(L::BinaryOp::Lt, syntax::BinOp::Lt) &&
    same(L::BinaryOp::Le, syntax::BinOp::Le) && same(L::BinaryOp::Gt, syntax::BinOp::Gt) &&
    same(L::BinaryOp::Ge, syntax::BinOp::Ge) && same(L::BinaryOp::And, syntax::BinOp::And) &&
    same(L::BinaryOp::Or, syntax::BinOp::Or));

L::UnaryOp unary_op(syntax::UnaryOp op) {
  return static_cast<L::UnaryOp>(op);
}

L::BinaryOp binary_op(syntax::BinOp op) {
  return static_cast<L::BinaryOp>(op);
}

// Each row of the included list expands to one `if` that compares `name` with the spelling of the
// row's first argument, so a row added there is recognised here without further edits. The other
// two arguments are unused in this expansion. A name without a row gives nullopt, which `call`
// stores as it is.
std::optional<L::ErrorMethod> find_error_method(std::string_view name) {
#define QUARN_ERROR_METHOD(method, result, accessor) \
  if (name == #method) {                             \
    return L::ErrorMethod::method;                   \
  }
#include "analysis/error_methods.def"
#undef QUARN_ERROR_METHOD
  return std::nullopt;
}

// The match is exact and case-sensitive. Kind::Other loses nothing, since `pattern` stores the
// written name next to the kind.
L::Pattern::Variant::Kind variant_kind(std::string_view name) {
  using Kind = L::Pattern::Variant::Kind;
  return name == "None"   ? Kind::None
         : name == "Some" ? Kind::Some
         : name == "Ok"   ? Kind::Ok
         : name == "Err"  ? Kind::Err
                          : Kind::Other;
}

// Decides which assertions can have their two sides lowered separately. Arithmetic and the logical
// And and Or fall to the default.
bool is_comparison(syntax::BinOp op) {
  switch (op) {
    case syntax::BinOp::Eq:
    case syntax::BinOp::Ne:
    case syntax::BinOp::Lt:
    case syntax::BinOp::Le:
    case syntax::BinOp::Gt:
    case syntax::BinOp::Ge:
      return true;
    default:
      return false;
  }
}

// True when evaluating `expr` again could be seen or could read the process environment.
bool is_unsafe_to_repeat(const Expr& expr) {
  // Stops at the first unsafe item and gives false for an empty list, so a call without arguments
  // is judged by its callee alone.
  auto any_of = [](const auto& items, auto&& unsafe) {
    for (const auto& item : items) {
      if (unsafe(item)) {
        return true;
      }
    }
    return false;
  };
  // Overload resolution prefers the handlers that name a kind; the generic one at the end takes
  // what is left, such as literals, variables and implicit fields, and calls it repeatable. A new
  // expression kind lands there silently unless it gets a handler, so one with operands must be
  // given its own. A match counts as unsafe outright, without a look at its arms.
  return std::visit(
      Overloaded{
          [](const Expr::EnvVar&) { return true; },
          [](const Expr::MatchExpr&) { return true; },
          [&](const Expr::Str& e) {
            // A text part yields a null `interp` and so never makes the string unsafe; only
            // interpolated expressions are followed.
            return any_of(e.parts, [](const syntax::StrPart& part) {
              const auto* interp = std::get_if<syntax::StrPart::Interp>(&part.node);
              return interp != nullptr && is_unsafe_to_repeat(*interp->expr);
            });
          },
          [](const Expr::Field& e) { return is_unsafe_to_repeat(*e.object); },
          [](const Expr::Index& e) {
            return is_unsafe_to_repeat(*e.object) || is_unsafe_to_repeat(*e.index);
          },
          [&](const Expr::Call& e) {
            return any_of(e.args, [](const Expr& arg) { return is_unsafe_to_repeat(arg); }) ||
                   is_unsafe_to_repeat(*e.callee);
          },
          [](const Expr::Unary& e) { return is_unsafe_to_repeat(*e.operand); },
          [](const Expr::Binary& e) {
            return is_unsafe_to_repeat(*e.lhs) || is_unsafe_to_repeat(*e.rhs);
          },
          [&](const Expr::Record& e) {
            return any_of(e.fields, [](const syntax::RecordField& field) {
              return is_unsafe_to_repeat(*field.value);
            });
          },
          [&](const Expr::List& e) {
            return any_of(e.items, [](const Expr& item) { return is_unsafe_to_repeat(item); });
          },
          [](const Expr::Spread& e) { return is_unsafe_to_repeat(*e.inner); },
          [](const Expr::Lambda& e) { return is_unsafe_to_repeat(*e.body); },
          [](const auto&) { return false; },
      },
      expr.node);
}

}  // namespace

// Each binding gets a fresh slot, even when the name is already visible, so an inner `x` never
// overwrites the outer one. The frame's size only grows: closing a scope removes names from
// `scope_` but does not hand their slots out again.
L::Slot Lowerer::bind(std::string_view name) {
  auto slot = static_cast<L::Slot>(frame_.size++);
  scope_.emplace_back(std::string(name), slot);
  return slot;
}

// Looks through open bindings, then existing captures, and only then adds a capture. With no
// bindings open and a frame of size n, lowering `a + b + a` gives a slot n, b slot n+1 and the
// second a slot n again, leaving the size at n+2.
L::Slot Lowerer::resolve(std::string_view name) {
  // Walked backwards so that the innermost binding of a repeated name wins.
  for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
    if (it->first == name) {
      return it->second;
    }
  }
  for (const L::Frame::Capture& capture : frame_.captures) {
    if (capture.name == name) {
      return capture.slot;
    }
  }
  auto slot = static_cast<L::Slot>(frame_.size++);
  // Captures are kept in the frame, not in `scope_`, so one first met inside a lambda or arm
  // survives when that scope closes and is shared by later reads. With a block, slot_of also gives
  // the name a block variable if it had none.
  frame_.captures.push_back(L::Frame::Capture{
      std::string(name), slot, block_ != nullptr ? block_->slot_of(name) : L::kNoSlot, false});
  return slot;
}

// Child nodes are shared and const, so a lowered tree can be changed only by building new nodes,
// as with_block_slots does.
L::Ptr<L::Expr> Lowerer::ptr(const Expr& expr) {
  return std::make_shared<const L::Expr>(this->expr(expr));
}

// Bindings opened here are left in `scope_` on return. The caller decides how long they last:
// `arm` cuts them off after the body, while lower_pattern lets them go with its Lowerer.
L::Pattern Lowerer::pattern(const syntax::Pattern& pattern) {
  return std::visit(
      Overloaded{
          [](const syntax::Pattern::Wildcard&) { return L::Pattern{L::Pattern::Wildcard{}}; },
          [&](const syntax::Pattern::Bind& b) {
            return L::Pattern{L::Pattern::Bind{bind(b.name), b.name}};
          },
          [&](const syntax::Pattern::Variant& v) {
            L::Pattern::Variant variant{variant_kind(v.name), v.name, nullptr};
            // `inner` stays null for a variant written without arguments, and readers have to
            // check for that, as with_block_slots does.
            if (!v.args.empty()) {
              variant.inner = std::make_shared<const L::Pattern>(this->pattern(v.args.front()));
            }
            return L::Pattern{std::move(variant)};
          },
      },
      pattern.node);
}

L::Arm Lowerer::arm(const syntax::MatchArm& arm) {
  // Remembers the depth before the pattern opens its names, so that one resize at the end drops
  // both these and the names a block body adds.
  std::size_t outer = scope_.size();
  // The pattern must be lowered before the body, whose names resolve to the slots it opens. Retry
  // is the starting value and stays when the body is neither an expression nor a block; the steps
  // are not lowered here.
  L::Arm lowered{pattern(arm.pattern), L::Arm::Retry{}};
  using syntax::ArmBody;
  using syntax::Stmt;
  if (const auto* body = std::get_if<ArmBody::ExprBody>(&arm.body.node)) {
    lowered.body = L::Arm::ExprBody{ptr(body->expr)};
  } else if (const auto* body = std::get_if<ArmBody::BlockBody>(&arm.body.node)) {
    L::Arm::BlockBody block;
    using Kind = L::ArmStatement::Kind;
    for (const Stmt& stmt : body->block.stmts) {
      L::ArmStatement statement;
      std::visit(Overloaded{
                     [&](const Stmt::Let& let) {
                       statement.kind = Kind::Let;
                       // The value is lowered before the name is bound, so in `let x = x + 1` the
                       // right-hand x is the outer one. Binding first would make it read its own
                       // new slot.
                       statement.expr = ptr(let.value);
                       statement.slot = bind(let.name);
                     },
                     [&](const Stmt::Log& log) {
                       statement.kind = Kind::Log;
                       statement.expr = ptr(log.value);
                     },
                     [&](const Stmt::Return& ret) {
                       statement.kind = Kind::Return;
                       // A return without a value leaves `expr` as it was initialised.
                       if (ret.value) {
                         statement.expr = ptr(*ret.value);
                       }
                     },
                     [&](const Stmt::Assert& assertion) {
                       statement.kind = Kind::Assert;
                       statement.expr = ptr(assertion.cond);
                       // The condition is lowered a second time, in the same scope, for its
                       // separate operands. Names resolve to the same slots both times, but a
                       // lambda inside gets a new parameter slot for each lowering.
                       statement.assertion =
                           std::make_shared<const L::Assertion>(this->assertion(assertion.cond));
                     },
                     [&](const Stmt::ExprStmt& e) {
                       // Leaves before anything is lowered, so a fan-out statement adds no
                       // captures to the frame.
                       if (e.fan_out) {
                         statement.kind = Kind::Unsupported;
                         return;
                       }
                       statement.kind = Kind::Value;
                       statement.expr = ptr(e.expr);
                     },
                     [&](const Stmt::UsingMock&) { statement.kind = Kind::Skip; },
                     [&](const auto&) { statement.kind = Kind::Unsupported; },
                 },
                 stmt.node);
      block.statements.push_back(std::move(statement));
    }
    lowered.body = std::move(block);
  }
  // Only shrinks the list: names of this arm vanish before the next arm is lowered, while captures
  // made in it remain in the frame.
  scope_.resize(outer);
  return lowered;
}

// The callee's form decides: a bare name is looked up as a builtin function, a field as a method,
// and anything else becomes Opaque. A bare callee name is not passed to `resolve`, so it takes no
// slot and a local binding of the same name has no effect on the lookup.
L::Expr Lowerer::call(const Expr::Call& call) {
  if (const auto* name = std::get_if<Expr::Var>(&call.callee->node)) {
    std::optional<BuiltinFunction> function = find_builtin_function(name->name);
    // The arguments are dropped with the call, so names used only in them are not captured.
    if (!function) {
      return L::Expr{L::Expr::Opaque{}};
    }
    // The argument's syntax picks the shape: `Err()` is Plain, `Err(Timeout)` is Named,
    // `Err(Timeout(5))` is WithPayload with 5 as payload, and `Err("late")` is FromValue.
    if (*function == BuiltinFunction::Err) {
      using Shape = L::Expr::MakeError::Shape;
      if (call.args.empty()) {
        return L::Expr{L::Expr::MakeError{Shape::Plain, "Error", nullptr}};
      }
      const Expr& arg = call.args.front();
      // A bare name here is the error's kind, not a variable to read, so it is neither resolved
      // nor captured.
      if (const auto* kind = std::get_if<Expr::Var>(&arg.node)) {
        return L::Expr{L::Expr::MakeError{Shape::Named, kind->name, nullptr}};
      }
      if (const auto* inner = std::get_if<Expr::Call>(&arg.node)) {
        // `kind` is null when the inner callee is not a bare name; the error is then called
        // "Error" and still keeps the first argument as payload.
        const auto* kind = std::get_if<Expr::Var>(&inner->callee->node);
        return L::Expr{
            L::Expr::MakeError{Shape::WithPayload, kind ? kind->name : "Error",
                               inner->args.empty() ? nullptr : ptr(inner->args.front())}};
      }
      return L::Expr{L::Expr::MakeError{Shape::FromValue, "Error", ptr(arg)}};
    }
    L::Expr::CallFunction lowered{*function, {}};
    lowered.args.reserve(call.args.size());
    for (const Expr& arg : call.args) {
      lowered.args.push_back(expr(arg));
    }
    return L::Expr{std::move(lowered)};
  }
  if (const auto* method = std::get_if<Expr::Field>(&call.callee->node)) {
    const BuiltinMethodRow* row = find_builtin_method(method->name);
    // Returns before the receiver is lowered, so names in the receiver are not captured; only the
    // first argument is kept, or null without one.
    if (row != nullptr && row->method == BuiltinMethod::Fake) {
      return L::Expr{L::Expr::Fake{call.args.empty() ? nullptr : ptr(call.args.front())}};
    }
    L::Expr::CallMethod lowered{ptr(*method->object), std::nullopt, std::nullopt, {}};
    // The builtin table goes first, so a name in both tables means the builtin method. Error
    // methods are tried only for calls without arguments. If neither matches, both optionals stay
    // empty and the receiver is still lowered.
    if (row != nullptr) {
      lowered.method = row->method;
    } else if (call.args.empty()) {
      lowered.error_method = find_error_method(method->name);
    }
    if (row != nullptr) {  // the arguments of anything else are never read
      lowered.args.reserve(call.args.size());
      for (const Expr& arg : call.args) {
        lowered.args.push_back(expr(arg));
      }
    }
    return L::Expr{std::move(lowered)};
  }
  return L::Expr{L::Expr::Opaque{}};
}

L::Expr Lowerer::expr(const Expr& expr) {
  return std::visit(
      Overloaded{
          [](const Expr::Int& e) { return L::Expr{L::Expr::Int{e.value}}; },
          [](const Expr::Float& e) { return L::Expr{L::Expr::Float{e.value}}; },
          [](const Expr::Bool& e) { return L::Expr{L::Expr::Bool{e.value}}; },
          [](const Expr::Null&) { return L::Expr{L::Expr::Null{}}; },
          [](const Expr::Duration& e) { return L::Expr{L::Expr::Duration{e.millis}}; },
          [&](const Expr::Str& e) {
            // Stays true for a string with no parts, which therefore becomes an empty Text.
            bool plain = true;
            for (const syntax::StrPart& part : e.parts) {
              plain = plain && std::holds_alternative<syntax::StrPart::Text>(part.node);
            }
            // Text parts are joined once here, so "ab" and "cd" become the single constant "abcd"
            // and leave no parts to assemble later.
            if (plain) {
              std::string text;
              for (const syntax::StrPart& part : e.parts) {
                text += std::get<syntax::StrPart::Text>(part.node).text;
              }
              return L::Expr{L::Expr::Text{std::move(text)}};
            }
            L::Expr::Str str;
            for (const syntax::StrPart& part : e.parts) {
              if (const auto* text = std::get_if<syntax::StrPart::Text>(&part.node)) {
                // The null pointer marks a part as literal text; an interpolated part has the
                // reverse, empty text and an expression.
                str.parts.push_back(L::Expr::Str::Part{text->text, nullptr});
              } else {
                str.parts.push_back(L::Expr::Str::Part{
                    {}, ptr(*std::get<syntax::StrPart::Interp>(part.node).expr)});
              }
            }
            return L::Expr{std::move(str)};
          },
          [&](const Expr::Var& e) {
            return L::Expr{L::Expr::Var{resolve(e.name), e.name}};
          },
          [&](const Expr::EnvVar& e) {
            return L::Expr{L::Expr::EnvVar{resolve(e.name), e.name}};
          },
          [](const Expr::ImplicitField& e) { return L::Expr{L::Expr::ImplicitField{e.name}}; },
          [&](const Expr::Field& e) {
            return L::Expr{L::Expr::Field{ptr(*e.object), e.name}};
          },
          [&](const Expr::Index& e) {
            return L::Expr{L::Expr::Index{ptr(*e.object), ptr(*e.index)}};
          },
          [&](const Expr::Call& e) { return call(e); },
          [&](const Expr::Unary& e) {
            return L::Expr{L::Expr::Unary{unary_op(e.op), ptr(*e.operand)}};
          },
          [&](const Expr::Binary& e) {
            // The left side is lowered first, so new captures are numbered in reading order.
            L::Ptr<L::Expr> lhs = ptr(*e.lhs);
            return L::Expr{L::Expr::Binary{binary_op(e.op), std::move(lhs), ptr(*e.rhs)}};
          },
          [&](const Expr::Record& e) {
            L::Expr::Record record;
            record.entries.reserve(e.fields.size());
            for (const syntax::RecordField& field : e.fields) {
              record.entries.push_back(L::Expr::Record::Entry{field.key, ptr(*field.value)});
            }
            return L::Expr{std::move(record)};
          },
          [&](const Expr::List& e) {
            L::Expr::List list;
            list.items.reserve(e.items.size());
            for (const Expr& item : e.items) {
              // Unwraps the spread and records it as a flag, because the general Spread handler
              // below would return just the inner value and lose the fact that it was spread.
              const auto* spread = std::get_if<Expr::Spread>(&item.node);
              list.items.push_back(
                  L::Expr::List::Item{spread != nullptr, ptr(spread ? *spread->inner : item)});
            }
            return L::Expr{std::move(list)};
          },
          // The parser only places a spread directly in a list; elsewhere it is its value.
          [&](const Expr::Spread& e) { return this->expr(*e.inner); },
          [&](const Expr::Lambda& e) {
            // The parameter is visible only while the body is lowered. The body shares the
            // enclosing unit's frame, so an outer name used in it resolves to the slot it has
            // outside.
            std::size_t outer = scope_.size();
            L::Slot param = bind(e.param);
            L::Ptr<L::Expr> body = ptr(*e.body);
            scope_.resize(outer);
            return L::Expr{L::Expr::Lambda{param, std::move(body)}};
          },
          [&](const Expr::MatchExpr& e) {
            // The scrutinee is lowered before any arm opens its bindings, so it cannot see pattern
            // names.
            L::Expr::Match match{ptr(*e.scrutinee), {}};
            match.arms.reserve(e.arms.size());
            for (const syntax::MatchArm& arm : e.arms) {
              match.arms.push_back(this->arm(arm));
            }
            return L::Expr{std::move(match)};
          },
      },
      expr.node);
}

// All stages share this Lowerer's frame, so a name captured by both a filter and a later map has
// one slot.
std::vector<L::Stage> Lowerer::pipeline(const std::vector<syntax::PipelineOp>& ops) {
  using syntax::PipelineOp;
  std::vector<L::Stage> stages;
  stages.reserve(ops.size());
  for (const PipelineOp& op : ops) {
    const syntax::PipelineOperator which = syntax::pipeline_operator(op);
    // The cast carries over only the number, so both operator enums must keep the same order. A
    // null argument and false are the defaults for stages that set neither, such as Reverse,
    // Flatten and Count.
    L::Stage stage{static_cast<L::PipelineOperator>(which), nullptr, false,
                   syntax::pipeline_operator_name(which)};
    std::visit(Overloaded{
                   [&](const PipelineOp::Filter& o) { stage.arg = ptr(o.pred); },
                   [&](const PipelineOp::Map& o) { stage.arg = ptr(o.expr); },
                   [&](const PipelineOp::Sort& o) {
                     stage.arg = ptr(o.key);
                     stage.descending = o.descending;
                   },
                   [&](const PipelineOp::Limit& o) { stage.arg = ptr(o.count); },
                   [&](const PipelineOp::Skip& o) { stage.arg = ptr(o.count); },
                   [&](const PipelineOp::Unique& o) {
                     // Without a key the argument stays null, which is how a plain `unique`
                     // differs from one by key; Sum works the same way.
                     if (o.by) {
                       stage.arg = ptr(*o.by);
                     }
                   },
                   [&](const PipelineOp::Sum& o) {
                     if (o.by) {
                       stage.arg = ptr(*o.by);
                     }
                   },
                   [](const auto&) {},
               },
               op.node);
    stages.push_back(std::move(stage));
  }
  return stages;
}

// The printed condition is always kept. The operands are added only for a comparison whose two
// sides can both be evaluated again: `x == 3` gets them, while `a + b`, or a comparison that reads
// an environment variable, has text alone.
L::Assertion Lowerer::assertion(const Expr& cond) {
  L::Assertion assertion{syntax::print_expr(cond), std::nullopt};
  const auto* comparison = std::get_if<Expr::Binary>(&cond.node);
  if (comparison != nullptr && is_comparison(comparison->op) &&
      !is_unsafe_to_repeat(*comparison->lhs) && !is_unsafe_to_repeat(*comparison->rhs)) {
    // Lowered in a statement of its own because the order in which function arguments are
    // evaluated is unspecified; this way the left side's captures come first.
    L::Expr lhs = expr(*comparison->lhs);
    assertion.operands.emplace(std::move(lhs), expr(*comparison->rhs));
  }
  return assertion;
}

L::Code lower_expr(const Expr& expr, L::BlockLayout* block) {
  Lowerer lowerer(block);
  L::Expr lowered = lowerer.expr(expr);
  // The frame is copied after lowering has finished; a copy taken earlier would lack the captures
  // and slots added since.
  return L::Code{std::move(lowered), lowerer.frame()};
}

L::Pipeline lower_pipeline(const std::vector<syntax::PipelineOp>& ops, L::BlockLayout* block) {
  Lowerer lowerer(block);
  std::vector<L::Stage> stages = lowerer.pipeline(ops);
  // As in lower_expr, the layout is complete only once the last stage has been lowered.
  return L::Pipeline{std::move(stages), lowerer.frame()};
}

namespace {

// `pattern` with each binding given its block variable.
L::Pattern with_block_slots(L::Pattern pattern, L::BlockLayout& block) {
  if (auto* bind = std::get_if<L::Pattern::Bind>(&pattern.node)) {
    bind->block = block.slot_of(bind->name);
  } else if (auto* variant = std::get_if<L::Pattern::Variant>(&pattern.node);
             variant != nullptr && variant->inner) {
    variant->inner = std::make_shared<const L::Pattern>(with_block_slots(*variant->inner, block));
  }
  return pattern;
}

}  // namespace

L::Pattern lower_pattern(const syntax::Pattern& pattern, L::BlockLayout* block) {
  // Made without the block, since `bind` does not consult it; the block slots are filled in by the
  // second pass below. The frame is discarded with the Lowerer.
  Lowerer lowerer;
  L::Pattern lowered = lowerer.pattern(pattern);
  return block != nullptr ? with_block_slots(std::move(lowered), *block) : lowered;
}

}  // namespace quarn::analysis

namespace quarn::lowered {

Slot BlockLayout::slot_of(std::string_view name) {
  // A known name keeps its slot, and a new one gets the current length of `names_`, which is the
  // index it is about to take there. Starting from an empty layout, asking for a, b, a gives 0, 1,
  // 0.
  auto [it, added] = slots_.try_emplace(std::string(name), static_cast<Slot>(names_.size()));
  // Appending only for new names keeps `names_` and `slots_` in step; a repeated append would
  // shift the slots of later names.
  if (added) {
    names_.emplace_back(name);
  }
  return it->second;
}

}  // namespace quarn::lowered
