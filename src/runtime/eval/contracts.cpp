// Contract validation: walks the written type of a binding to the declarations it names and
// checks each constrained field of the body against its bound, evaluated afresh with no program
// variables in scope.
#include "runtime/eval/contracts.h"

#include <utility>
#include <variant>

#include "runtime/eval/evaluate.h"
#include "support/overloaded.h"

namespace quarn::runtime {
namespace {

using lowered::BinaryOp;
using lowered::FieldConstraint;
using lowered::TypeShape;

// The number behind an Int, Float or Duration, else nothing.
std::optional<double> numeric(const Value& value) {
  if (const auto* v = value.as<Value::Int>()) {
    return static_cast<double>(v->value);
  }
  if (const auto* v = value.as<Value::Float>()) {
    return v->value;
  }
  if (const auto* v = value.as<Value::Duration>()) {
    return static_cast<double>(v->millis);
  }
  return std::nullopt;
}

// Whether `subject` lies on the allowed side of the range bound `bound`: at or above it when
// `is_lower`, at or below it otherwise. A numeric bound wants a numeric subject, a string bound
// a string one; any other bound admits nothing. NaN lies within no range.
bool within_bound(const Value& subject, const Value& bound, bool is_lower) {
  if (std::optional<double> limit = numeric(bound)) {
    std::optional<double> number = numeric(subject);
    return number && (is_lower ? *number >= *limit : *number <= *limit);
  }
  if (const auto* limit = bound.as<Value::String>()) {
    const auto* text = subject.as<Value::String>();
    if (text == nullptr) {
      return false;
    }
    int order = std::string_view(text->text).compare(limit->text);
    return is_lower ? order >= 0 : order <= 0;
  }
  return false;
}

// Whether `subject op bound` holds. Equality is structural (a Float never equals an Int);
// orderings want two numbers, compared as doubles, or two strings, compared byte-wise.
bool comparison_holds(const Value& subject, BinaryOp op, const Value& bound) {
  if (op == BinaryOp::Eq) {
    return values_equal(subject, bound);
  }
  if (op == BinaryOp::Ne) {
    return !values_equal(subject, bound);
  }
  int order = 0;
  std::optional<double> a = numeric(subject);
  std::optional<double> b = numeric(bound);
  const auto* a_text = subject.as<Value::String>();
  const auto* b_text = bound.as<Value::String>();
  if (a && b) {
    if (*a != *a || *b != *b) {
      return false;
    }
    order = *a < *b ? -1 : (*a > *b ? 1 : 0);
  } else if (a_text && b_text) {
    order = std::string_view(a_text->text).compare(b_text->text);
  } else {
    return false;
  }
  switch (op) {
    case BinaryOp::Lt:
      return order < 0;
    case BinaryOp::Le:
      return order <= 0;
    case BinaryOp::Gt:
      return order > 0;
    case BinaryOp::Ge:
      return order >= 0;
    default:
      return false;
  }
}

std::string field_prefix(std::string_view record, std::string_view field) {
  std::string text = "contract `";
  text.append(record).append("`: field `").append(field).append("`");
  return text;
}

// The violation of `constraint` by the field value `value`, if any.
std::optional<std::string> check_constraint(const Value& value, const FieldConstraint& constraint,
                                            std::string_view record, std::string_view field) {
  Value subject = constraint.on_length ? get_field(value, "length") : value;
  const Environment empty;
  return std::visit(
      Overloaded{
          [&](const FieldConstraint::InRange& range) -> std::optional<std::string> {
            Result<Value> lo = evaluate(range.lo, empty);
            if (!lo.ok()) {
              return lo.failure().message;
            }
            Result<Value> hi = evaluate(range.hi, empty);
            if (!hi.ok()) {
              return hi.failure().message;
            }
            if (within_bound(subject, lo.value(), true) &&
                within_bound(subject, hi.value(), false)) {
              return std::nullopt;
            }
            return field_prefix(record, field) + " (" + value_to_text(subject) + ") is outside " +
                   value_to_text(lo.value()) + ".." + value_to_text(hi.value());
          },
          [&](const FieldConstraint::Compare& compare) -> std::optional<std::string> {
            Result<Value> bound = evaluate(compare.value, empty);
            if (!bound.ok()) {
              return bound.failure().message;
            }
            if (comparison_holds(subject, compare.op, bound.value())) {
              return std::nullopt;
            }
            return field_prefix(record, field) + " violates `" +
                   (constraint.on_length ? "length " : "value ") + std::string(compare.text) + " " +
                   value_to_text(bound.value()) + "`";
          },
      },
      constraint.node);
}

}  // namespace

std::optional<std::string> validate_declaration(const Value& value, std::string_view name,
                                                const lowered::RecordTable& records) {
  auto found = records.find(name);
  if (found == records.end()) {
    return std::nullopt;
  }
  for (const lowered::RecordField& field : found->second) {
    Value field_value = get_field(value, field.name);
    if (field_value.is<Value::Null>()) {
      if (std::holds_alternative<TypeShape::Optional>(field.type.node) || !field.constraint) {
        continue;
      }
      std::string text = "contract `";
      text.append(name).append("`: required field `").append(field.name).append("` is missing");
      return text;
    }
    if (!field.constraint) {
      continue;
    }
    if (auto violation = check_constraint(field_value, *field.constraint, name, field.name)) {
      return violation;
    }
  }
  return std::nullopt;
}

// Recursion follows the written type only, whose height the parser bounds.
std::optional<std::string> validate_contract(const Value& value, const TypeShape& declared,
                                             const lowered::RecordTable& records) {
  if (value.is<Value::Null>()) {
    if (const auto* named = std::get_if<TypeShape::Named>(&declared.node)) {
      return validate_declaration(value, named->name, records);
    }
    return std::nullopt;
  }
  const TypeShape* type = &declared;
  while (const auto* optional = std::get_if<TypeShape::Optional>(&type->node)) {
    type = optional->inner.get();
  }
  return std::visit(Overloaded{
                        [&](const TypeShape::Named& named) -> std::optional<std::string> {
                          return validate_declaration(value, named.name, records);
                        },
                        [&](const TypeShape::List& list) -> std::optional<std::string> {
                          const auto* items = value.as<Value::List>();
                          if (items == nullptr) {
                            return std::nullopt;
                          }
                          for (const Value& item : items->items) {
                            if (auto violation = validate_contract(item, *list.element, records)) {
                              return violation;
                            }
                          }
                          return std::nullopt;
                        },
                        [&](const TypeShape::Result& result) -> std::optional<std::string> {
                          const auto* ok = value.as<Value::Ok>();
                          if (ok == nullptr) {
                            return std::nullopt;
                          }
                          return validate_contract(ok->value.get(), *result.success, records);
                        },
                        [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                    },
                    type->node);
}

}  // namespace quarn::runtime
