// Expression evaluation: one visit over the lowered expression kinds, the operators, the
// built-in functions and methods, pattern matching, and expression-position match blocks.
//
// Evaluation works on ValueRefs so that reading a variable, a field or the pipeline item
// borrows instead of copying; a value is copied only when it ends up inside a new value or
// leaves through the public entry points. Recursion follows the expression tree, whose height
// the parser bounds.
#include "runtime/eval/evaluate.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>

#include "analysis/builtins.h"
#include "runtime/run_host.h"
#include "support/overloaded.h"
#include "support/utf8.h"

namespace quarn::runtime {

using lowered::Expr;
using lowered::Pattern;
using lowered::UnaryOp;
using BinOp = lowered::BinaryOp;

namespace {

// Shapes many `fake` records at most; a larger count is a program fault, not a memory hog.
constexpr std::int64_t kMaxFakeCount = 100000;

// Returned by eval_match when the arm that matches has a Retry body. A match that holds such an
// arm still evaluates normally as long as an earlier arm takes the value.
const char kRetryMessage[] = "`retry` is only valid in a statement-level match";
// Returned by run_arm_block when it reaches an Unsupported statement. The statements before it
// have run by then, so their log lines are already written, and a `return` placed earlier avoids
// the failure.
const char kFetchMessage[] =
    "a fetch inside an expression-position match arm is not supported; lift it to a statement";

Failure value_too_deep() {
  return Failure{"a value may nest at most " + std::to_string(kMaxValueDepth) + " levels deep"};
}

// `built` when it nests within kMaxValueDepth, else the failure.
Result<ValueRef> within_depth(Value built) {
  // The limit is inclusive: a value exactly kMaxValueDepth levels deep passes. The finished value
  // is measured here, so the test is `>`, while code that is about to add a wrapper tests its
  // content with `>=`.
  if (value_depth(built) > kMaxValueDepth) {
    return value_too_deep();
  }
  return ValueRef(std::move(built));
}

void write_line(const EvalContext& context, std::string_view line) {
  // A host may be present without a write_line callback, so both are tested. Without one, the line
  // takes the route through write_stdout_line, which looks for the current run host before it
  // falls back to the descriptor.
  if (context.host && context.host->write_line) {
    context.host->write_line(line);
  } else {
    write_stdout_line(line);
  }
}

// The value a slot holds, or null when nothing is bound to it.
const Value* slot_value(const EvalContext& context, lowered::Slot slot) {
  // There is no range check, so the slot must lie within the frame the context was built from. A
  // null pointer means unbound, which is different from a slot that points to a Null value.
  return context.slots[slot];
}

// The slot array is shared with the original context, not copied. A binding written through either
// context is therefore seen by both; the item is the one thing that differs.
EvalContext with_item(const EvalContext& context, const Value* item) {
  return EvalContext{context.slots, item, context.host};
}

// Field `name` of `target`; borrows from a borrowed map, moves out of an owned one.
ValueRef field_of(ValueRef target, std::string_view name) {
  // A borrowed target outlives this call, so a reference to its field can be handed on without a
  // copy. Values that are not maps go through get_field, which also answers names such as
  // `length`.
  if (target.is_borrowed()) {
    const Value& value = target.get();
    if (const auto* map = value.as<Value::Map>()) {
      const Value* found = map->find(name);
      return found ? ValueRef::borrow(*found) : ValueRef(Value());
    }
    return get_field(value, name);
  }
  // The owned map ends with this function, so borrowing the field would leave a dangling
  // reference. The field is moved out instead, and the rest of the map is dropped.
  Value owned = std::move(target).take();
  if (auto* map = owned.as<Value::Map>()) {
    Value* found = map->find(name);
    return found ? std::move(*found) : Value();
  }
  return get_field(owned, name);
}

// The element of list `items` at `index`, counting from the end when it is negative; nullptr
// when out of range.
template <typename Items>
auto* element_at(Items& items, std::int64_t index) {
  // The size is made signed so that it can be added to a negative index. With 3 items, -1 gives 2,
  // the last one; -4 gives -1 and 3 stays 3, and both of those are out of range. The sum cannot
  // overflow, since a size is not negative and is added to a negative index.
  auto size = static_cast<std::int64_t>(items.size());
  std::int64_t at = index < 0 ? size + index : index;
  return at >= 0 && at < size ? &items[static_cast<std::size_t>(at)] : nullptr;
}

// `target[index]`: a list by position (negative from the end), a map by key; null for an
// index out of range, a missing key or a pair of kinds that does not index.
ValueRef element_of(ValueRef target, const Value& index) {
  // At most one of these two is set, and each is used with one kind of target. A string index on a
  // list, an Int on a map or a Float on either leaves `found` null, so the answer is null and not
  // a failure.
  const auto* position = index.as<Value::Int>();
  const auto* key = index.as<Value::String>();
  if (target.is_borrowed()) {
    const Value& value = target.get();
    const Value* found = nullptr;
    if (const auto* list = value.as<Value::List>(); list && position) {
      found = element_at(list->items, position->value);
    } else if (const auto* map = value.as<Value::Map>(); map && key) {
      found = map->find(key->text);
    }
    return found ? ValueRef::borrow(*found) : ValueRef(Value());
  }
  // As in field_of, an owned container ends here, so the element has to be moved out. `index` is a
  // separate value and stays readable while `owned` is searched.
  Value owned = std::move(target).take();
  Value* found = nullptr;
  if (auto* list = owned.as<Value::List>(); list && position) {
    found = element_at(list->items, position->value);
  } else if (auto* map = owned.as<Value::Map>(); map && key) {
    found = map->find(key->text);
  }
  return found ? std::move(*found) : Value();
}

// ---------------------------------------------------------------------------------------------
// Operators
// ---------------------------------------------------------------------------------------------

std::optional<double> number_as_double(const Value& value) {
  // A Duration counts as its milliseconds, so it mixes with plain numbers. An Int beyond 2^53 in
  // magnitude may be rounded by the conversion, which is why arithmetic handles two Ints before it
  // comes here.
  if (const auto* i = value.as<Value::Int>()) {
    return static_cast<double>(i->value);
  }
  if (const auto* f = value.as<Value::Float>()) {
    return f->value;
  }
  if (const auto* d = value.as<Value::Duration>()) {
    return static_cast<double>(d->millis);
  }
  return std::nullopt;
}

// Two's-complement arithmetic: unsigned operations wrap, and the conversion back is modular.
std::int64_t wrapping(BinOp op, std::int64_t a, std::int64_t b) {
  auto x = static_cast<std::uint64_t>(a);
  auto y = static_cast<std::uint64_t>(b);
  // The callers pass Add, Sub or Mul, so the default case is the product. The largest Int plus 1
  // wraps to the smallest one, where signed addition would be undefined behaviour.
  switch (op) {
    case BinOp::Add:
      return static_cast<std::int64_t>(x + y);
    case BinOp::Sub:
      return static_cast<std::int64_t>(x - y);
    default:
      return static_cast<std::int64_t>(x * y);
  }
}

// `+`, `-` or `*` on two values; `+` with a string operand concatenates plain texts.
Result<ValueRef> arithmetic(BinOp op, ValueRef lhs, ValueRef rhs) {
  const Value& a = lhs.get();
  const Value& b = rhs.get();
  if (op == BinOp::Add && a.is<Value::String>()) {
    // Taking the left operand lets an owned string grow in place, while a borrowed one is copied
    // so that the variable behind it stays unchanged. `a` must not be read after this line.
    std::string text = std::move(std::move(lhs).take().as<Value::String>()->text);
    append_text(text, rhs.get());
    return ValueRef(make_string(std::move(text)));
  }
  // Reached when the left operand is not a string. Its text has to come first to keep the written
  // order, so it is rendered into a new string and the right one is appended.
  if (op == BinOp::Add && b.is<Value::String>()) {
    std::string text = value_to_text(a);
    text += b.as<Value::String>()->text;
    return ValueRef(make_string(std::move(text)));
  }
  const auto* x = a.as<Value::Int>();
  const auto* y = b.as<Value::Int>();
  // Two Ints stay an Int and wrap on overflow. Every other numeric pair is computed as doubles and
  // gives a Float: 2 * 1.5 is 3.0, and two Durations of 1000 and 500 ms add up to the Float 1500.
  if (x && y) {
    return ValueRef(Value::Int{wrapping(op, x->value, y->value)});
  }
  auto p = number_as_double(a);
  auto q = number_as_double(b);
  // Null, Bool, lists and other kinds without a number are refused rather than treated as zero.
  if (!p || !q) {
    return Failure{"arithmetic requires numbers"};
  }
  double result = op == BinOp::Add ? *p + *q : op == BinOp::Sub ? *p - *q : *p * *q;
  return ValueRef(Value::Float{result});
}

Result<ValueRef> ordering(BinOp op, const Value& a, const Value& b) {
  // Unlike `==` and `!=`, which answer for any two values, an ordering of values that cannot be
  // compared is a failure that ends the evaluation.
  Ordering order = compare_values(a, b);
  if (order == Ordering::Incomparable) {
    return Failure{"values are not comparable"};
  }
  // `<=` and `>=` are tested as the absence of the opposite order. That is correct because
  // Incomparable has already been ruled out; without the check above it would satisfy both.
  bool holds = false;
  switch (op) {
    case BinOp::Lt:
      holds = order == Ordering::Less;
      break;
    case BinOp::Le:
      holds = order != Ordering::Greater;
      break;
    case BinOp::Gt:
      holds = order == Ordering::Greater;
      break;
    default:
      holds = order != Ordering::Less;
      break;  // Ge
  }
  return ValueRef(Value::Bool{holds});
}

Result<ValueRef> eval_binary(const Expr::Binary& binary, const EvalContext& context) {
  Result<ValueRef> lhs = evaluate_ref(*binary.lhs, context);
  if (!lhs.ok()) {
    return lhs;
  }
  // `and` and `or` decide on the left operand alone when they can; the result is a Bool.
  if (binary.op == BinOp::And || binary.op == BinOp::Or) {
    bool left = is_truthy(lhs.value().get());
    // One test serves both operators. For `or`, a true left side equals true and settles the
    // answer; for `and`, a false left side equals false and does the same. In both cases the right
    // side is not evaluated, so its failures and log lines do not occur.
    if (left == (binary.op == BinOp::Or)) {
      return ValueRef(Value::Bool{left});
    }
    Result<ValueRef> rhs = evaluate_ref(*binary.rhs, context);
    if (!rhs.ok()) {
      return rhs;
    }
    return ValueRef(Value::Bool{is_truthy(rhs.value().get())});
  }
  Result<ValueRef> rhs = evaluate_ref(*binary.rhs, context);
  if (!rhs.ok()) {
    return rhs;
  }
  // These refer to the values held by `lhs` and `rhs`. The arithmetic cases move those holders
  // away, so `a` and `b` are of use in the comparison cases alone.
  const Value& a = lhs.value().get();
  const Value& b = rhs.value().get();
  switch (binary.op) {
    case BinOp::Add:
    case BinOp::Sub:
    case BinOp::Mul:
      return arithmetic(binary.op, std::move(lhs.value()), std::move(rhs.value()));
    case BinOp::Eq:
      return ValueRef(Value::Bool{values_equal(a, b)});
    case BinOp::Ne:
      return ValueRef(Value::Bool{!values_equal(a, b)});
    case BinOp::Lt:
    case BinOp::Le:
    case BinOp::Gt:
    case BinOp::Ge:
      return ordering(binary.op, a, b);
    case BinOp::And:
    case BinOp::Or:
      break;  // handled above
  }
  return ValueRef(Value());
}

Result<ValueRef> eval_unary(const Expr::Unary& unary, const EvalContext& context) {
  Result<ValueRef> operand = evaluate_ref(*unary.operand, context);
  if (!operand.ok()) {
    return operand;
  }
  const Value& value = operand.value().get();
  if (unary.op == UnaryOp::Not) {
    return ValueRef(Value::Bool{!is_truthy(value)});
  }
  if (const auto* i = value.as<Value::Int>()) {
    // Negation is computed as 0 minus the value through the wrapping helper. The smallest Int has
    // no positive counterpart and comes back unchanged, where a plain minus would be undefined
    // behaviour.
    return ValueRef(Value::Int{wrapping(BinOp::Sub, 0, i->value)});
  }
  if (const auto* f = value.as<Value::Float>()) {
    return ValueRef(Value::Float{-f->value});
  }
  return Failure{"cannot negate a non-number"};
}

// ---------------------------------------------------------------------------------------------
// Names, strings, records and lists
// ---------------------------------------------------------------------------------------------

Result<ValueRef> eval_var(const Expr::Var& var, const EvalContext& context) {
  // A bound slot is looked at before the name, so a variable that happens to be called `None`
  // hides the built-in one. An unbound name fails when it is read, not when the frame is built.
  if (const Value* value = slot_value(context, var.slot)) {
    return ValueRef::borrow(*value);
  }
  if (var.name == "None") {
    return ValueRef(Value());
  }
  return Failure{"undefined variable `" + var.name + "`"};
}

// A variable of that name first; else the process environment, read now. Text that is not
// UTF-8 cannot be a string value, so it reads as unset.
Result<ValueRef> eval_env_var(const Expr::EnvVar& var, const EvalContext& context) {
  if (const Value* value = slot_value(context, var.slot)) {
    return ValueRef::borrow(*value);
  }
  std::optional<std::string> text = read_variable(var.name);
  if (!text || !is_valid_utf8(*text)) {
    return ValueRef(Value());
  }
  return ValueRef(make_string(std::move(*text)));
}

// The parts are joined in written order. A part without an expression is literal text, and the
// first expression that fails ends the whole string with its failure.
Result<ValueRef> eval_str(const Expr::Str& str, const EvalContext& context) {
  std::string text;
  for (const Expr::Str::Part& part : str.parts) {
    if (!part.expr) {
      text += part.text;
      continue;
    }
    Result<ValueRef> value = evaluate_ref(*part.expr, context);
    if (!value.ok()) {
      return value;
    }
    append_text(text, value.value().get());
  }
  return ValueRef(make_string(std::move(text)));
}

Result<ValueRef> eval_record(const Expr::Record& record, const EvalContext& context) {
  std::vector<MapEntry> entries;
  entries.reserve(record.entries.size());
  for (const Expr::Record::Entry& entry : record.entries) {
    Result<ValueRef> value = evaluate_ref(*entry.value, context);
    if (!value.ok()) {
      return value;
    }
    // Taking the value copies it when it is borrowed from a variable, so the new record shares
    // nothing with its sources.
    entries.push_back(MapEntry{entry.key, std::move(value.value()).take()});
  }
  // The entries arrive in the order they were written, not in key order, so they go through
  // from_entries rather than straight into a Map as fake_records does with its sorted keys.
  return within_depth(Value::Map::from_entries(std::move(entries)));
}

Result<ValueRef> eval_list(const Expr::List& list, const EvalContext& context) {
  std::vector<Value> items;
  // A starting size only: a spread item can add more than one element, and the vector then grows
  // as needed.
  items.reserve(list.items.size());
  for (const Expr::List::Item& item : list.items) {
    Result<ValueRef> value = evaluate_ref(*item.value, context);
    if (!value.ok()) {
      return value;
    }
    // A spread list is opened into the new one, so spreading [1, 2] and then adding 3 gives [1, 2,
    // 3]. Spreading anything else, null included, falls to the last branch and adds that value as
    // a single element.
    if (item.spread && value.value().get().is<Value::List>()) {
      if (value.value().is_borrowed()) {
        const auto& inner = value.value().get().as<Value::List>()->items;
        items.insert(items.end(), inner.begin(), inner.end());
      } else {
        // The list is a temporary that nobody else holds, so its elements are moved. In the
        // borrowed case above they still belong to a variable and have to be copied.
        auto inner = std::move(std::move(value.value()).take().as<Value::List>()->items);
        items.insert(items.end(), std::make_move_iterator(inner.begin()),
                     std::make_move_iterator(inner.end()));
      }
    } else {
      items.push_back(std::move(value.value()).take());
    }
  }
  return within_depth(make_list(std::move(items)));
}

// ---------------------------------------------------------------------------------------------
// Pattern matching
// ---------------------------------------------------------------------------------------------

// A binding made by a pattern, pointing into the matched value or into `synthesized`.
using BoundRef = std::pair<const Pattern::Bind*, const Value*>;

// Matches `pattern` against `value`, appending its bindings to `out`. A status standing in for
// an error's payload has no place in the value, so it is kept in `synthesized`.
bool match_into(const Pattern& pattern, const Value& value, std::vector<BoundRef>& out,
                std::deque<Value>& synthesized);

// Takes the whole value and not just its error part, because a name directly inside the `Err`
// pattern binds the error value itself. Without an inner pattern, every error matches.
bool match_error(const Pattern* inner, const Value& value, std::vector<BoundRef>& out,
                 std::deque<Value>& synthesized) {
  const auto* err = value.as<Value::Err>();
  if (!err) {
    return false;
  }
  if (!inner) {
    return true;
  }
  return std::visit(
      Overloaded{
          [](const Pattern::Wildcard&) { return true; },
          [&](const Pattern::Bind& bind) {
            out.emplace_back(&bind, &value);  // the whole error
            return true;
          },
          [&](const Pattern::Variant& variant) {
            const ErrorValue& error = *err->error;
            // Inside an error pattern the variant is compared by name with the error's kind; its
            // own `kind` field is not consulted. A pattern with no inner part is satisfied by the
            // name alone.
            if (variant.name != error.kind) {
              return false;
            }
            if (!variant.inner) {
              return true;
            }
            const Value* detail = nullptr;
            // A payload wins over the status, even when the payload is Null. With no payload and
            // status 404, the inner pattern sees the Int 404; with neither, it sees Null.
            if (error.payload) {
              detail = &*error.payload;
            } else {
              // `out` may keep a pointer to this element after the function returns. A deque does
              // not move its existing elements on push_back, so the pointer holds for as long as
              // the caller keeps `synthesized`.
              synthesized.push_back(error.status ? Value(Value::Int{*error.status}) : Value());
              detail = &synthesized.back();
            }
            return match_into(*variant.inner, *detail, out, synthesized);
          },
      },
      inner->node);
}

// Each variant has at most one inner pattern and a Bind ends the chain, so a match adds at most
// one binding. When the result is false, nothing has been added to `out`, though `synthesized` may
// have grown.
bool match_into(const Pattern& pattern, const Value& value, std::vector<BoundRef>& out,
                std::deque<Value>& synthesized) {
  using Kind = Pattern::Variant::Kind;
  return std::visit(Overloaded{
                        [](const Pattern::Wildcard&) { return true; },
                        [&](const Pattern::Bind& bind) {
                          out.emplace_back(&bind, &value);
                          return true;
                        },
                        [&](const Pattern::Variant& variant) {
                          const Pattern* inner = variant.inner.get();
                          switch (variant.kind) {
                            case Kind::None:
                              return value.is<Value::Null>();
                            case Kind::Some:
                              // There is no wrapper for a present value: any value but Null counts
                              // as Some, and the inner pattern is matched against that same value.
                              // Some and Ok without an inner pattern match nothing, unlike a bare
                              // Err.
                              return inner && !value.is<Value::Null>() &&
                                     match_into(*inner, value, out, synthesized);
                            case Kind::Ok: {
                              const auto* ok = value.as<Value::Ok>();
                              return inner && ok &&
                                     match_into(*inner, *ok->value, out, synthesized);
                            }
                            case Kind::Err:
                              return match_error(inner, value, out, synthesized);
                            // A variant with any other name has meaning directly inside an `Err`
                            // pattern, where match_error compares it with the error's kind.
                            // Reached here, it matches no value.
                            case Kind::Other:
                              break;
                          }
                          return false;
                        },
                    },
                    pattern.node);
}

// ---------------------------------------------------------------------------------------------
// Expression-position match
// ---------------------------------------------------------------------------------------------

// Runs the statements of a match arm block; `context` carries the arm's bindings.
Result<ValueRef> run_arm_block(const lowered::Arm::BlockBody& block, const EvalContext& context) {
  using Kind = lowered::ArmStatement::Kind;
  // The pipeline item is cleared for the block, so an implicit field inside it reads as null. The
  // slots are the caller's own, which is how the arm's bindings reach the statements.
  const EvalContext inner{context.slots, nullptr, context.host};
  std::deque<Value> lets;  // the values the arm's `let`s bound; their slots point here
  Value current;
  for (const lowered::ArmStatement& statement : block.statements) {
    switch (statement.kind) {
      case Kind::Let: {
        // An owned value is needed, because the slot will point to it while later statements run.
        // It is evaluated before the slot is set, so the expression does not yet see its own name.
        Result<Value> value = evaluate(*statement.expr, inner);
        if (!value.ok()) {
          return value.take_failure();
        }
        lets.push_back(std::move(value.value()));
        // The address is taken after the push, so that it is the element's place in the deque.
        // Later `let`s do not move it; a vector could reallocate and break the earlier slots.
        context.slots[statement.slot] = &lets.back();
        break;
      }
      case Kind::Log: {
        Result<ValueRef> value = evaluate_ref(*statement.expr, inner);
        if (!value.ok()) {
          return value;
        }
        write_line(inner, value_to_text(value.value().get()));
        break;
      }
      case Kind::Return: {
        if (!statement.expr) {
          return ValueRef(Value());
        }
        // The result may refer to one of the `let` values, which end with this function, so it is
        // evaluated to an owned value instead of a borrowed one.
        Result<Value> value = evaluate(*statement.expr, inner);
        if (!value.ok()) {
          return value.take_failure();
        }
        return ValueRef(std::move(value.value()));
      }
      case Kind::Assert: {
        Result<ValueRef> value = evaluate_ref(*statement.expr, inner);
        if (!value.ok()) {
          return value;
        }
        if (!is_truthy(value.value().get())) {
          return Failure{assertion_failure_message(*statement.assertion, inner)};
        }
        break;
      }
      // A `-> name` written here binds nothing: the value only becomes the current one.
      case Kind::Value: {
        Result<Value> value = evaluate(*statement.expr, inner);
        if (!value.ok()) {
          return value.take_failure();
        }
        // Each value statement replaces the one before, so the last one reached gives the block's
        // result. A block without any ends with Null.
        current = std::move(value.value());
        break;
      }
      case Kind::Skip:
        break;
      case Kind::Unsupported:
        return Failure{kFetchMessage};
    }
  }
  return ValueRef(std::move(current));
}

Result<ValueRef> eval_match(const Expr::Match& match, const EvalContext& context) {
  Result<ValueRef> scrutinee = evaluate_ref(*match.scrutinee, context);
  if (!scrutinee.ok()) {
    return scrutinee;
  }
  // Arms are tried in written order and the first match wins. The binding lists are made anew for
  // each arm, so a failed attempt leaves nothing for the next one.
  for (const lowered::Arm& arm : match.arms) {
    std::vector<BoundRef> bound;
    std::deque<Value> synthesized;
    if (!match_into(arm.pattern, scrutinee.value().get(), bound, synthesized)) {
      continue;
    }
    // The slots point into the scrutinee or into `synthesized`, so both have to stay alive until
    // the arm's body has been evaluated.
    for (const auto& [bind, value] : bound) {
      context.slots[bind->slot] = value;
    }
    using lowered::Arm;
    // An expression arm runs with the caller's context and still sees the pipeline item, while a
    // block arm has it cleared by run_arm_block.
    Result<ValueRef> result =
        std::visit(Overloaded{
                       [&](const Arm::ExprBody& body) { return evaluate_ref(*body.expr, context); },
                       [&](const Arm::BlockBody& body) { return run_arm_block(body, context); },
                       [](const Arm::Retry&) -> Result<ValueRef> { return Failure{kRetryMessage}; },
                   },
                   arm.body);
    if (!result.ok()) {
      return result;
    }
    // The result may borrow from the bindings, which end here.
    return ValueRef(std::move(result.value()).take());
  }
  // A value that fits no arm is a failure, not null.
  return Failure{"no match arm applied"};
}

// ---------------------------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------------------------

// The value of a call's first argument, or Null when there is none.
Result<Value> first_argument(const std::vector<Expr>& args, const EvalContext& context) {
  // Arguments after the first are not evaluated, so neither their failures nor their log lines
  // occur. A missing argument counts as Null, which makes `Ok()` an Ok around Null.
  if (args.empty()) {
    return Value();
  }
  return evaluate(args.front(), context);
}

ErrorValue named_error(std::string name) {
  // The name serves as both kind and message. The error has no status and no payload, so asking
  // for either answers null.
  return ErrorValue{name, std::nullopt, name, {}};
}

// `Err(...)`: the error is built from the shape of the argument, not from its value.
Result<Value> construct_error(const Expr::MakeError& make, const EvalContext& context) {
  using Shape = Expr::MakeError::Shape;
  switch (make.shape) {
    case Shape::Plain:
    case Shape::Named:
      return make_err(named_error(make.kind));
    case Shape::WithPayload: {
      // A missing argument still sets a payload, namely Null. match_error then hands that Null to
      // an inner pattern and does not look at the status.
      Result<Value> payload = make.arg ? evaluate(*make.arg, context) : Result<Value>(Value());
      if (!payload.ok()) {
        return payload;
      }
      // The error adds a level around the payload, so content already at kMaxValueDepth would end
      // up one level too deep. Hence `>=` here, before wrapping.
      if (value_depth(payload.value()) >= kMaxValueDepth) {
        return value_too_deep();
      }
      ErrorValue error = named_error(make.kind);
      error.payload = std::move(payload.value());
      return make_err(std::move(error));
    }
    case Shape::FromValue:
      break;
  }
  // This shape requires `arg` to be set, as it is dereferenced without a test. The value survives
  // as message text only: the kind is `Error` and the payload stays empty.
  Result<ValueRef> value = evaluate_ref(*make.arg, context);
  if (!value.ok()) {
    return value.take_failure();
  }
  return make_err(ErrorValue{"Error", std::nullopt, value_to_text(value.value().get()), {}});
}

Result<Value> call_function(const Expr::CallFunction& call, const EvalContext& context) {
  using analysis::BuiltinFunction;
  const std::vector<Expr>& args = call.args;
  switch (call.function) {
    case BuiltinFunction::Ok: {
      Result<Value> inner = first_argument(args, context);
      if (!inner.ok()) {
        return inner;
      }
      if (value_depth(inner.value()) >= kMaxValueDepth) {
        return value_too_deep();
      }
      return make_ok(std::move(inner.value()));
    }
    case BuiltinFunction::Err:
      break;  // lowered to MakeError
    case BuiltinFunction::Some:
      // The argument is returned unwrapped, in line with match_into, where any value but Null
      // counts as Some. `Some` of Null is therefore the same as `None`.
      return first_argument(args, context);
    case BuiltinFunction::None:
      return Value();
    case BuiltinFunction::Now:
      // A fixed text, as is the one for Uuid below. Repeated calls give equal values, so results
      // are repeatable but cannot serve to tell two records apart.
      return make_string("1970-01-01T00:00:00Z");
    case BuiltinFunction::Uuid:
      return make_string("00000000-0000-4000-8000-000000000000");
    case BuiltinFunction::Length: {
      Result<Value> arg = first_argument(args, context);
      return arg.ok() ? get_field(arg.value(), "length") : arg;
    }
  }
  return Value();
}

// `Type.fake(n)`: n placeholder records {id: k, name: "item-k"}.
Result<Value> fake_records(const Expr::Fake& fake, const EvalContext& context) {
  Result<Value> arg = fake.count ? evaluate(*fake.count, context) : Result<Value>(Value());
  if (!arg.ok()) {
    return arg;
  }
  // One record is the answer for a missing count and for a count that is not an Int, so a Float
  // 3.0 also gives one. A negative Int becomes 0 and gives an empty list.
  std::int64_t count = 1;
  if (const auto* n = arg.value().as<Value::Int>()) {
    count = std::max<std::int64_t>(n->value, 0);
  }
  // Tested before the reserve below, so that a huge count fails here and does not first ask for
  // the memory.
  if (count > kMaxFakeCount) {
    return Failure{"fake() makes at most " + std::to_string(kMaxFakeCount) + " records"};
  }
  std::vector<Value> records;
  records.reserve(static_cast<std::size_t>(count));
  for (std::int64_t k = 1; k <= count; ++k) {
    std::vector<MapEntry> entries;
    entries.push_back(MapEntry{"id", Value::Int{k}});
    entries.push_back(MapEntry{"name", make_string("item-" + std::to_string(k))});
    records.push_back(Value::Map{std::move(entries)});  // already in key order
  }
  return make_list(std::move(records));
}

// `all`, `any`, `none`: the predicate runs on every element, in order, before the answer.
Result<Value> quantify(analysis::BuiltinMethod method, const Value& target,
                       const std::vector<Expr>& args, const EvalContext& context) {
  const Expr* predicate = args.empty() ? nullptr : &args.front();
  std::size_t satisfied = 0;
  // There is no early exit, so a predicate that fails on a late element fails the whole call even
  // when the answer was already settled. With no predicate, each element's own truth is counted.
  auto elements = list_view(target);
  for (const Value& element : elements) {
    Result<ValueRef> verdict = apply_item_ref(predicate, context, element);
    if (!verdict.ok()) {
      return verdict.take_failure();
    }
    satisfied += is_truthy(verdict.value().get()) ? 1 : 0;
  }
  // For [1, 2, 3] and a test for more than 2, one element is satisfied: all is false, any is true
  // and none is false. With no elements both counts are 0, so all and none are true and any is
  // false.
  bool answer = method == analysis::BuiltinMethod::All   ? satisfied == elements.size()
                : method == analysis::BuiltinMethod::Any ? satisfied > 0
                                                         : satisfied == 0;
  return Value(Value::Bool{answer});
}

// The answers of the error methods, one per row of error_methods.def.
Value error_kind_of(const ErrorValue& error) {
  return make_string(error.kind);
}
Value error_message_of(const ErrorValue& error) {
  return make_string(error.message);
}
Value error_status_of(const ErrorValue& error) {
  return error.status ? Value(Value::Int{*error.status}) : Value();
}
Value error_payload_of(const ErrorValue& error) {
  return error.payload.value_or(Value());
}

using ErrorAnswer = Value (*)(const ErrorValue&);

// call_method indexes this table with the number of the error method, so that enumeration must
// keep the order of the rows in error_methods.def. A row out of step would make a method answer
// with another one's field.
constexpr ErrorAnswer kErrorMethods[] = {
#define QUARN_ERROR_METHOD(name, result, accessor) &accessor,
#include "analysis/error_methods.def"
#undef QUARN_ERROR_METHOD
};

Result<Value> call_method(const Expr::CallMethod& call, const EvalContext& context) {
  using analysis::BuiltinMethod;
  const std::vector<Expr>& args = call.args;
  // The object is evaluated first and its failure ends the call. The arguments are left
  // unevaluated here; quantify is the one that runs them, once per element.
  Result<ValueRef> target = evaluate_ref(*call.object, context);
  if (!target.ok()) {
    return target.take_failure();
  }
  const Value& value = target.value().get();
  if (!call.method) {
    // An error method answers on an error value; anything else answers null.
    const auto* err = value.as<Value::Err>();
    if (call.error_method && err != nullptr) {
      return kErrorMethods[static_cast<std::size_t>(*call.error_method)](*err->error);
    }
    return Value();
  }
  switch (*call.method) {
    case BuiltinMethod::Fake:
      break;  // lowered to Fake
    case BuiltinMethod::First:
    case BuiltinMethod::Last: {
      auto elements = list_view(value);
      if (elements.empty()) {
        return Value();
      }
      // The element is copied into the result, because `target` may own the list and ends with
      // this call.
      return *call.method == BuiltinMethod::First ? elements.front() : elements.back();
    }
    case BuiltinMethod::Length:
      return get_field(value, "length");
    case BuiltinMethod::All:
    case BuiltinMethod::Any:
    case BuiltinMethod::None:
      return quantify(*call.method, value, args, context);
    // Known to the checker, which reads their arguments against the list's elements; at run
    // time they answer null.
    case BuiltinMethod::Map:
    case BuiltinMethod::Find:
    case BuiltinMethod::Each:
    case BuiltinMethod::Filter:
      break;
  }
  return Value();
}

// ---------------------------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------------------------

Result<ValueRef> from_value(Result<Value> result) {
  // Lets the helpers that return whole values take part in the ValueRef dispatch. The reference it
  // makes owns its value, so it depends on no slot or item.
  if (!result.ok()) {
    return result.take_failure();
  }
  return ValueRef(std::move(result.value()));
}

}  // namespace

void write_stdout_line(std::string_view line) {
  // A host with a callback takes the line and nothing reaches the descriptor. write_line_to_stdout
  // below is the direct route, which does not ask for a host.
  if (const RunHost* host = current_run_host(); host && host->write_line) {
    host->write_line(line);
    return;
  }
  write_line_to_stdout(line);
}

void write_line_to_stdout(std::string_view line) {
  // Straight to file descriptor 1 in one write where possible: lines reach the descriptor the
  // moment they are logged and never sit in a stdio buffer that other writers to the same
  // descriptor (an embedding interpreter) would overtake. Anything C stdio still holds goes
  // first, so earlier output keeps its place.
  std::fflush(stdout);
  // The line and its newline are put in one buffer so that one write can carry both. Written
  // separately, output from another writer could land between them.
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    // A write may accept fewer bytes than offered. If 4 of 10 go out, remove_prefix leaves 6 for
    // the next round. An interrupted call wrote nothing and is simply repeated.
    ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // a closed or broken standard output loses the line, as stdio would
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

Frame::Frame(const lowered::Frame& layout, const Environment& env) {
  // Frames of up to kInline slots need no allocation. A larger one gets a heap array whose
  // pointers start out null, so slots without a capture read as unbound.
  if (layout.size > kInline) {
    heap_ = std::make_unique<const Value*[]>(layout.size);
    slots_ = heap_.get();
  }
  for (const lowered::Frame::Capture& capture : layout.captures) {
    auto it = env.find(capture.name);
    // The frame points into `env` and copies nothing, so the environment must outlive it and must
    // not drop these entries meanwhile. A missing name is no error here; eval_var reports it if
    // the variable is read.
    slots_[capture.slot] = it != env.end() ? &it->second : nullptr;
  }
}

Frame::Frame(const lowered::Frame& layout, const BlockVariables& variables, const Value* element) {
  if (layout.size > kInline) {
    heap_ = std::make_unique<const Value*[]>(layout.size);
    slots_ = heap_.get();
  }
  for (const lowered::Frame::Capture& capture : layout.captures) {
    // The element takes precedence for a capture marked for it. When no element is given, the same
    // capture falls back to its block variable, and a block number past the end leaves the slot as
    // it was.
    if (capture.element && element != nullptr) {
      slots_[capture.slot] = element;
    } else if (capture.block < variables.size()) {
      slots_[capture.slot] = variables[capture.block].get();
    }
  }
}

// The result may borrow from a slot's value or from the pipeline item. Whoever keeps it beyond the
// life of those must call take() first, as evaluate and eval_match do.
Result<ValueRef> evaluate_ref(const Expr& expr, const EvalContext& context) {
  return std::visit(
      Overloaded{
          [](const Expr::Int& e) -> Result<ValueRef> { return ValueRef(Value::Int{e.value}); },
          [](const Expr::Float& e) -> Result<ValueRef> { return ValueRef(Value::Float{e.value}); },
          [](const Expr::Bool& e) -> Result<ValueRef> { return ValueRef(Value::Bool{e.value}); },
          [](const Expr::Null&) -> Result<ValueRef> { return ValueRef(Value()); },
          [](const Expr::Duration& e) -> Result<ValueRef> {
            return ValueRef(Value::Duration{e.millis});
          },
          [](const Expr::Text& e) -> Result<ValueRef> { return ValueRef(make_string(e.text)); },
          [&](const Expr::Str& e) { return eval_str(e, context); },
          [&](const Expr::Var& e) { return eval_var(e, context); },
          [&](const Expr::EnvVar& e) { return eval_env_var(e, context); },
          [&](const Expr::ImplicitField& e) -> Result<ValueRef> {
            // Outside a pipeline there is no item, and an implicit field is then null rather than
            // a failure.
            if (!context.item) {
              return ValueRef(Value());
            }
            return field_of(ValueRef::borrow(*context.item), e.name);
          },
          [&](const Expr::Field& e) -> Result<ValueRef> {
            Result<ValueRef> object = evaluate_ref(*e.object, context);
            if (!object.ok()) {
              return object;
            }
            return field_of(std::move(object.value()), e.name);
          },
          [&](const Expr::Index& e) -> Result<ValueRef> {
            Result<ValueRef> object = evaluate_ref(*e.object, context);
            if (!object.ok()) {
              return object;
            }
            Result<ValueRef> index = evaluate_ref(*e.index, context);
            if (!index.ok()) {
              return index;
            }
            return element_of(std::move(object.value()), index.value().get());
          },
          [&](const Expr::CallFunction& e) { return from_value(call_function(e, context)); },
          [&](const Expr::MakeError& e) { return from_value(construct_error(e, context)); },
          [&](const Expr::Fake& e) { return from_value(fake_records(e, context)); },
          [&](const Expr::CallMethod& e) { return from_value(call_method(e, context)); },
          [](const Expr::Opaque&) -> Result<ValueRef> { return ValueRef(Value()); },
          [&](const Expr::Unary& e) { return eval_unary(e, context); },
          [&](const Expr::Binary& e) { return eval_binary(e, context); },
          [&](const Expr::Record& e) { return eval_record(e, context); },
          [&](const Expr::List& e) { return eval_list(e, context); },
          [](const Expr::Lambda&) -> Result<ValueRef> {
            // apply_item_ref unwraps a lambda and evaluates its body directly, so a lambda that
            // arrives here stands somewhere no element can be supplied.
            return Failure{"a lambda is only valid inside a pipeline operator"};
          },
          [&](const Expr::Match& e) { return eval_match(e, context); },
      },
      expr.node);
}

Result<Value> evaluate(const Expr& expr, const EvalContext& context) {
  Result<ValueRef> result = evaluate_ref(expr, context);
  if (!result.ok()) {
    return result.take_failure();
  }
  // Taking the value copies it if it was borrowed, so the caller may keep it after the slots are
  // gone. The overloads below rely on this, since their frame ends when they return.
  return std::move(result.value()).take();
}

Result<Value> evaluate(const lowered::Code& code, const Environment& env) {
  Frame frame(code.frame, env);
  return evaluate(code.expr, EvalContext{frame.slots()});
}

Result<Value> evaluate(const lowered::Code& code, const BlockVariables& variables,
                       const Value* element) {
  Frame frame(code.frame, variables, element);
  return evaluate(code.expr, EvalContext{frame.slots()});
}

Result<ValueRef> apply_item_ref(const Expr* expr, const EvalContext& context, const Value& item) {
  // Without an expression the item is its own result, still borrowed, so it must outlive the
  // returned reference.
  if (!expr) {
    return ValueRef::borrow(item);
  }
  if (const auto* lambda = std::get_if<Expr::Lambda>(&expr->node)) {
    // The parameter's slot is pointed at the current item before the body runs, and the next call
    // overwrites it. The item is set in the context too, so the body can use either the parameter
    // or an implicit field.
    context.slots[lambda->param] = &item;
    return evaluate_ref(*lambda->body, EvalContext{context.slots, &item, context.host});
  }
  return evaluate_ref(*expr, with_item(context, &item));
}

Result<Value> apply_item_expr(const Expr* expr, const EvalContext& context, const Value& item) {
  Result<ValueRef> result = apply_item_ref(expr, context, item);
  if (!result.ok()) {
    return result.take_failure();
  }
  return std::move(result.value()).take();
}

namespace {

// The bindings of `pattern` matched against `value`, each under `key_of` its binding.
template <typename Bindings, typename KeyOf>
std::optional<Bindings> bindings_of(const Pattern& pattern, const Value& value, KeyOf key_of) {
  std::vector<BoundRef> bound;
  std::deque<Value> synthesized;
  // No match gives nullopt, while a pattern that matches without binding a name gives an empty
  // collection. Callers have to tell the two apart.
  if (!match_into(pattern, value, bound, synthesized)) {
    return std::nullopt;
  }
  Bindings bindings;
  bindings.reserve(bound.size());
  for (const auto& [bind, bound_value] : bound) {
    // The values are copied, because a bound pointer may lead into `synthesized`, which ends with
    // this function, or into the matched value, which the caller may drop.
    bindings.emplace_back(key_of(*bind), *bound_value);
  }
  return bindings;
}

}  // namespace

std::optional<PatternBindings> match_pattern(const Pattern& pattern, const Value& value) {
  return bindings_of<PatternBindings>(pattern, value,
                                      [](const Pattern::Bind& bind) { return bind.name; });
}

std::optional<BlockBindings> match_block_pattern(const Pattern& pattern, const Value& value) {
  // Same matching as match_pattern, but each value is listed under the binding's `block` instead
  // of its name.
  return bindings_of<BlockBindings>(pattern, value,
                                    [](const Pattern::Bind& bind) { return bind.block; });
}

std::string assertion_failure_message(const lowered::Assertion& assertion,
                                      const EvalContext& context) {
  std::string message = "assertion failed: " + assertion.text;
  if (!assertion.operands) {
    return message;
  }
  // The operands are evaluated here for the message, apart from the check of the condition itself,
  // so log lines written by a match block inside them appear at this point.
  Result<ValueRef> left = evaluate_ref(assertion.operands->first, context);
  Result<ValueRef> right = evaluate_ref(assertion.operands->second, context);
  // If either operand fails, its failure is dropped and the message keeps just the assertion's
  // text, so the reader still learns which assertion did not hold.
  if (left.ok() && right.ok()) {
    message += " (left: " + display_value(left.value().get()) +
               ", right: " + display_value(right.value().get()) + ")";
  }
  return message;
}

}  // namespace quarn::runtime
