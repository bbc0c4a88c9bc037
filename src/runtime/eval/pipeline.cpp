// Pipeline operators over owned element lists: elements are moved, never copied, from one
// operator to the next, and keys computed per element borrow from the element when they can.
#include "runtime/eval/pipeline.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <set>
#include <span>

#include "support/overloaded.h"

namespace quarn::runtime {

using lowered::Expr;
using lowered::PipelineOperator;
using lowered::Stage;

namespace {

using Elements = std::vector<Value>;

EvalContext with_item(const EvalContext& context, const Value* item) {
  return EvalContext{context.slots, item, context.host};
}

// The key of `element` for `sort`, `unique` and `sum`: `by` evaluated with the element as
// pipeline item (a lambda fails there), or the element itself.
Result<ValueRef> key_of(const Expr* by, const EvalContext& context, const Value& element) {
  if (!by) {
    return ValueRef::borrow(element);
  }
  return evaluate_ref(*by, with_item(context, &element));
}

// Whether `predicate` keeps `element`.
Result<bool> filter_keeps(const Expr& predicate, const EvalContext& context, const Value& element) {
  Result<ValueRef> verdict = apply_item_ref(&predicate, context, element);
  if (!verdict.ok()) {
    return verdict.take_failure();
  }
  return is_truthy(verdict.value().get());
}

// `element` mapped by `expr`; nothing is copied when the result is the element itself.
Result<Value> map_element(const Expr& expr, const EvalContext& context, Value element) {
  Result<ValueRef> mapped = apply_item_ref(&expr, context, element);
  if (!mapped.ok()) {
    return mapped.take_failure();
  }
  // An element mapped to itself (`x => x`) moves instead of being copied.
  if (&mapped.value().get() == &element) {
    return element;
  }
  return std::move(mapped.value()).take();
}

Result<Value> run_filter(Elements elements, const Expr& predicate, const EvalContext& context) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    Result<bool> keep = filter_keeps(predicate, context, elements[i]);
    if (!keep.ok()) {
      return keep.take_failure();
    }
    if (keep.value()) {
      if (kept != i) {
        elements[kept] = std::move(elements[i]);
      }
      ++kept;
    }
  }
  elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(kept), elements.end());
  return make_list(std::move(elements));
}

Result<Value> run_map(Elements elements, const Expr& expr, const EvalContext& context) {
  for (Value& element : elements) {
    Result<Value> mapped = map_element(expr, context, std::move(element));
    if (!mapped.ok()) {
      return mapped.take_failure();
    }
    element = std::move(mapped.value());
  }
  return make_list(std::move(elements));
}

// A stable merge sort of `items` by `before`, which need not be a strict weak order (pairs of
// incomparable keys are simply never swapped); every step stays within bounds regardless.
template <typename Item, typename Before>
void stable_merge_sort(std::vector<Item>& items, Before before) {
  const std::size_t n = items.size();
  std::vector<Item> merged(n);
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      std::size_t mid = std::min(lo + width, n);
      std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t left = lo;
      std::size_t right = mid;
      std::size_t out = lo;
      while (left < mid && right < hi) {
        // The right item goes first only when it strictly belongs before the left one.
        merged[out++] = before(items[right], items[left]) ? items[right++] : items[left++];
      }
      while (left < mid) {
        merged[out++] = items[left++];
      }
      while (right < hi) {
        merged[out++] = items[right++];
      }
    }
    items.swap(merged);
  }
}

// A sort key reduced to what compare_values looks at, so comparisons touch no Value.
struct SortKey {
  enum class Kind { Number, Text, Other } kind;
  double number = 0;
  const std::string* text = nullptr;
};

SortKey sort_key(const Value& key) {
  if (const auto* i = key.as<Value::Int>()) {
    return {SortKey::Kind::Number, static_cast<double>(i->value)};
  }
  if (const auto* f = key.as<Value::Float>()) {
    return {SortKey::Kind::Number, f->value};
  }
  if (const auto* d = key.as<Value::Duration>()) {
    return {SortKey::Kind::Number, static_cast<double>(d->millis)};
  }
  if (const auto* s = key.as<Value::String>()) {
    return {SortKey::Kind::Text, 0, &s->text};
  }
  return {SortKey::Kind::Other};
}

// compare_values on reduced keys: numbers as doubles, texts byte-wise, all else incomparable.
Ordering compare_keys(const SortKey& a, const SortKey& b) {
  if (a.kind != b.kind || a.kind == SortKey::Kind::Other) {
    return Ordering::Incomparable;
  }
  if (a.kind == SortKey::Kind::Text) {
    int c = a.text->compare(*b.text);
    return c < 0 ? Ordering::Less : c > 0 ? Ordering::Greater : Ordering::Equal;
  }
  if (a.number < b.number) {
    return Ordering::Less;
  }
  if (a.number > b.number) {
    return Ordering::Greater;
  }
  return a.number == b.number ? Ordering::Equal : Ordering::Incomparable;  // NaN
}

Result<Value> run_sort(Elements elements, const Stage& sort, const EvalContext& context) {
  struct Keyed {
    SortKey key;
    std::size_t index;
  };
  // Keys computed rather than read from an element are kept only when the reduced key points
  // into them (texts); a deque keeps their addresses stable.
  std::deque<Value> computed_texts;
  std::vector<Keyed> order;  // sorted directly, so comparisons read memory in sequence
  order.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    Result<ValueRef> key = key_of(sort.arg.get(), context, elements[i]);
    if (!key.ok()) {
      return key.take_failure();
    }
    const Value* k = &key.value().get();
    if (!key.value().is_borrowed() && k->is<Value::String>()) {
      k = &computed_texts.emplace_back(std::move(key.value()).take());
    }
    order.push_back(Keyed{sort_key(*k), i});
  }
  const Ordering wanted = sort.descending ? Ordering::Greater : Ordering::Less;
  stable_merge_sort(
      order, [&](const Keyed& a, const Keyed& b) { return compare_keys(a.key, b.key) == wanted; });
  // The elements move into their sorted places cycle by cycle, in place: a large list is
  // never held twice.
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start].index == start) {
      continue;
    }
    Value moving = std::move(elements[start]);
    std::size_t at = start;
    while (order[at].index != start) {
      std::size_t from = order[at].index;
      elements[at] = std::move(elements[from]);
      order[at].index = at;
      at = from;
    }
    elements[at] = std::move(moving);
    order[at].index = at;
  }
  return make_list(std::move(elements));
}

Result<std::int64_t> count_argument(const Stage& stage, const EvalContext& context) {
  Result<ValueRef> value = evaluate_ref(*stage.arg, with_item(context, nullptr));
  if (!value.ok()) {
    return value.take_failure();
  }
  const auto* n = value.value().get().as<Value::Int>();
  if (!n) {
    return Failure{std::string(stage.name) + "() expects an integer"};
  }
  return std::max<std::int64_t>(n->value, 0);
}

// ---------------------------------------------------------------------------------------------
// unique
// ---------------------------------------------------------------------------------------------

bool contains_nan(const Value& value) {
  return std::visit(
      Overloaded{
          [](const Value::Float& v) { return std::isnan(v.value); },
          [](const Value::List& v) {
            return std::any_of(v.items.begin(), v.items.end(), contains_nan);
          },
          [](const Value::Map& v) {
            return std::any_of(v.entries.begin(), v.entries.end(),
                               [](const MapEntry& e) { return contains_nan(e.value); });
          },
          [](const Value::Ok& v) { return contains_nan(*v.value); },
          [](const Value::Err& v) { return v.error->payload && contains_nan(*v.error->payload); },
          [](const auto&) { return false; },
      },
      value.node);
}

template <typename T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : b < a ? 1 : 0;
}

// A total order on values without NaN whose equivalence is exactly `values_equal`, so a
// sorted set finds an earlier equal key in log time instead of a scan of all kept keys.
int total_compare(const Value& a, const Value& b) {
  if (a.node.index() != b.node.index()) {
    return three_way(a.node.index(), b.node.index());
  }
  return std::visit(
      Overloaded{
          [](const Value::Null&) { return 0; },
          [&](const Value::Bool& x) { return three_way(x.value, b.as<Value::Bool>()->value); },
          [&](const Value::Int& x) { return three_way(x.value, b.as<Value::Int>()->value); },
          // -0.0 and 0.0 are neither less nor greater: equal, as values_equal has it.
          [&](const Value::Float& x) { return three_way(x.value, b.as<Value::Float>()->value); },
          [&](const Value::String& x) { return x.text.compare(b.as<Value::String>()->text); },
          [&](const Value::Duration& x) {
            return three_way(x.millis, b.as<Value::Duration>()->millis);
          },
          [&](const Value::List& x) {
            const auto& y = b.as<Value::List>()->items;
            for (std::size_t i = 0; i < x.items.size() && i < y.size(); ++i) {
              if (int c = total_compare(x.items[i], y[i])) {
                return c;
              }
            }
            return three_way(x.items.size(), y.size());
          },
          [&](const Value::Map& x) {
            const auto& y = b.as<Value::Map>()->entries;
            for (std::size_t i = 0; i < x.entries.size() && i < y.size(); ++i) {
              if (int c = x.entries[i].key.compare(y[i].key)) {
                return c;
              }
              if (int c = total_compare(x.entries[i].value, y[i].value)) {
                return c;
              }
            }
            return three_way(x.entries.size(), y.size());
          },
          [&](const Value::Ok& x) { return total_compare(*x.value, *b.as<Value::Ok>()->value); },
          [&](const Value::Err& x) {
            const ErrorValue& p = *x.error;
            const ErrorValue& q = *b.as<Value::Err>()->error;
            if (int c = p.kind.compare(q.kind)) {
              return c;
            }
            if (int c = three_way(p.status, q.status)) {  // absent before present
              return c;
            }
            if (int c = p.message.compare(q.message)) {
              return c;
            }
            if (p.payload.has_value() != q.payload.has_value()) {
              return p.payload.has_value() ? 1 : -1;
            }
            return p.payload ? total_compare(*p.payload, *q.payload) : 0;
          },
      },
      a.node);
}

Result<Value> run_unique(Elements elements, const Expr* by, const EvalContext& context) {
  std::vector<ValueRef> keys;  // reserved: the set points into it
  keys.reserve(elements.size());
  auto less = [](const Value* a, const Value* b) { return total_compare(*a, *b) < 0; };
  std::set<const Value*, decltype(less)> seen(less);
  std::vector<bool> keep(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    Result<ValueRef> key = key_of(by, context, elements[i]);
    if (!key.ok()) {
      return key.take_failure();
    }
    keys.push_back(std::move(key.value()));
    const Value& k = keys.back().get();
    // A key holding NaN equals no key, not even an identical one: it always survives.
    keep[i] = contains_nan(k) || seen.insert(&k).second;
  }
  seen.clear();
  keys.clear();  // they may borrow from the elements, which move next
  std::size_t kept = 0;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (keep[i]) {
      if (kept != i) {
        elements[kept] = std::move(elements[i]);
      }
      ++kept;
    }
  }
  elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(kept), elements.end());
  return make_list(std::move(elements));
}

// ---------------------------------------------------------------------------------------------
// flatten, sum
// ---------------------------------------------------------------------------------------------

Value run_flatten(Elements elements) {
  Elements flat;
  flat.reserve(elements.size());
  for (Value& element : elements) {
    if (auto* list = element.as<Value::List>()) {
      std::move(list->items.begin(), list->items.end(), std::back_inserter(flat));
    } else {
      flat.push_back(std::move(element));
    }
  }
  return make_list(std::move(flat));
}

// A double converted to a 64-bit integer, saturating at the ends of the range.
std::int64_t saturating_integer(double sum) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (sum >= kTwoTo63) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (sum < -kTwoTo63) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(sum);
}

Result<Value> run_sum(const Elements& elements, const Expr* by, const EvalContext& context) {
  double sum = 0;
  bool all_integers = true;
  for (const Value& element : elements) {
    Result<ValueRef> key = key_of(by, context, element);
    if (!key.ok()) {
      return key.take_failure();
    }
    const Value& k = key.value().get();
    if (const auto* i = k.as<Value::Int>()) {
      sum += static_cast<double>(i->value);
    } else if (const auto* f = k.as<Value::Float>()) {
      sum += f->value;
      all_integers = false;
    } else {
      return Failure{"sum() expects numbers"};
    }
  }
  if (all_integers) {
    return Value(Value::Int{saturating_integer(sum)});
  }
  return Value(Value::Float{sum});
}

Result<Value> apply_op(const Stage& op, Elements elements, const EvalContext& context) {
  switch (op.op) {
    case PipelineOperator::Filter:
      return run_filter(std::move(elements), *op.arg, context);
    case PipelineOperator::Map:
      return run_map(std::move(elements), *op.arg, context);
    case PipelineOperator::Sort:
      return run_sort(std::move(elements), op, context);
    case PipelineOperator::Limit: {
      Result<std::int64_t> n = count_argument(op, context);
      if (!n.ok()) {
        return n.take_failure();
      }
      if (static_cast<std::uint64_t>(n.value()) < elements.size()) {
        elements.erase(elements.begin() + n.value(), elements.end());
      }
      return make_list(std::move(elements));
    }
    case PipelineOperator::Skip: {
      Result<std::int64_t> n = count_argument(op, context);
      if (!n.ok()) {
        return n.take_failure();
      }
      auto skipped = std::min<std::uint64_t>(n.value(), elements.size());
      elements.erase(elements.begin(), elements.begin() + static_cast<std::ptrdiff_t>(skipped));
      return make_list(std::move(elements));
    }
    case PipelineOperator::Reverse:
      std::reverse(elements.begin(), elements.end());
      return make_list(std::move(elements));
    case PipelineOperator::Unique:
      return run_unique(std::move(elements), op.arg.get(), context);
    case PipelineOperator::Flatten:
      return run_flatten(std::move(elements));
    case PipelineOperator::Count:
      return Value(Value::Int{static_cast<std::int64_t>(elements.size())});
    case PipelineOperator::Sum:
      return run_sum(elements, op.arg.get(), context);
  }
  return Failure{"unknown pipeline operator"};  // unreachable: the switch covers every operator
}

Result<Value> apply_ops(Value input, std::span<const Stage> ops, const EvalContext& context) {
  for (const Stage& op : ops) {
    Result<Value> next = apply_op(op, as_list(std::move(input)), context);
    if (!next.ok()) {
      return next;
    }
    input = std::move(next.value());
  }
  return input;
}

}  // namespace

Result<Value> apply_pipeline(Value input, const std::vector<Stage>& ops,
                             const EvalContext& context) {
  return apply_ops(std::move(input), ops, context);
}

Result<Value> apply_pipeline(Value input, const lowered::Pipeline& pipeline,
                             const Environment& env) {
  Frame frame(pipeline.frame, env);
  return apply_pipeline(std::move(input), pipeline.stages, EvalContext{frame.slots()});
}

Result<Value> apply_pipeline(Value input, const lowered::Pipeline& pipeline,
                             const BlockVariables& variables) {
  Frame frame(pipeline.frame, variables);
  return apply_pipeline(std::move(input), pipeline.stages, EvalContext{frame.slots()});
}

// ---------------------------------------------------------------------------------------------
// PipelineStream
// ---------------------------------------------------------------------------------------------

namespace {

// Whether a stage of `op` can see the elements one at a time, in order, as they are read: true
// when its answer for an element depends on nothing but that element and the elements before it.
bool runs_per_element(PipelineOperator op) {
  switch (op) {
    case PipelineOperator::Filter:
    case PipelineOperator::Map:
    case PipelineOperator::Limit:
      return true;
    case PipelineOperator::Sort:
    case PipelineOperator::Skip:
    case PipelineOperator::Reverse:
    case PipelineOperator::Unique:
    case PipelineOperator::Flatten:
    case PipelineOperator::Count:
    case PipelineOperator::Sum:
      return false;
  }
  return false;
}

}  // namespace

PipelineStream::PipelineStream(const std::vector<lowered::Stage>& ops, const EvalContext& context)
    : ops_(ops), context_(context) {
  stages_.reserve(ops.size());
  for (const lowered::Stage& op : ops) {
    if (!runs_per_element(op.op)) {
      break;
    }
    const bool limit = op.op == PipelineOperator::Limit;
    Stage& stage = stages_.emplace_back(Stage{&op, 0, 0, {}, {}});
    stage.host.write_line = [&log = stage.log](std::string_view line) { log.emplace_back(line); };
    if (limit) {
      // The count is read now; anything it logs is held with the stage, as if it ran there.
      const EvalContext here{context.slots, nullptr, &stage.host};
      Result<std::int64_t> n = count_argument(op, here);
      if (!n.ok()) {
        stages_.pop_back();
        break;
      }
      stage.limit = n.value();
    }
  }
  // A stream of nothing but limits saves nothing: the unfused path only truncates.
  if (std::all_of(stages_.begin(), stages_.end(),
                  [](const Stage& stage) { return stage.op->op == PipelineOperator::Limit; })) {
    stages_.clear();
  }
}

void PipelineStream::fail(std::size_t stage, Failure failure) {
  failure_ = std::move(failure);
  failed_stage_ = stage;
  // The stages after it never run, and nothing reaches the end any more.
  for (std::size_t later = stage + 1; later < stages_.size(); ++later) {
    stages_[later].log.clear();
  }
  survivors_ = {};
}

void PipelineStream::push(Value element) {
  push_from(0, std::move(element));
}

bool PipelineStream::leads_with_filter() const {
  return !stages_.empty() && stages_[0].op->op == PipelineOperator::Filter;
}

bool PipelineStream::admits(const Value& probe) {
  if (!leads_with_filter()) {
    return true;  // push_admitted then runs every stage
  }
  if (failure_ && failed_stage_ == 0) {
    return false;
  }
  Stage& stage = stages_[0];
  const EvalContext context{context_.slots, nullptr, &stage.host};
  Result<bool> keep = filter_keeps(*stage.op->arg, context, probe);
  if (!keep.ok()) {
    fail(0, keep.take_failure());
    return false;
  }
  return keep.value();
}

void PipelineStream::push_admitted(Value element) {
  push_from(leads_with_filter() ? 1 : 0, std::move(element));
}

void PipelineStream::push_from(std::size_t first, Value element) {
  const std::size_t reach = failure_ ? failed_stage_ : stages_.size();
  for (std::size_t i = first; i < reach; ++i) {
    Stage& stage = stages_[i];
    const EvalContext context{context_.slots, nullptr, &stage.host};
    if (stage.op->op == PipelineOperator::Filter) {
      Result<bool> keep = filter_keeps(*stage.op->arg, context, element);
      if (!keep.ok()) {
        return fail(i, keep.take_failure());
      }
      if (!keep.value()) {
        return;
      }
    } else if (stage.op->op == PipelineOperator::Map) {
      Result<Value> mapped = map_element(*stage.op->arg, context, std::move(element));
      if (!mapped.ok()) {
        return fail(i, mapped.take_failure());
      }
      element = std::move(mapped.value());
    } else if (stage.passed < stage.limit) {
      ++stage.passed;
    } else {
      return;  // the limit is reached; earlier stages still see every element
    }
  }
  if (!failure_) {
    survivors_.push_back(std::move(element));
  }
}

Result<Value> PipelineStream::finish() {
  const std::size_t ran = failure_ ? failed_stage_ + 1 : stages_.size();
  for (std::size_t i = 0; i < ran; ++i) {
    for (const std::string& line : stages_[i].log) {
      if (context_.host && context_.host->write_line) {
        context_.host->write_line(line);
      } else {
        write_stdout_line(line);
      }
    }
    stages_[i].log.clear();
  }
  if (failure_) {
    return std::move(*failure_);
  }
  return apply_ops(make_list(std::move(survivors_)),
                   std::span<const lowered::Stage>(ops_).subspan(stages_.size()), context_);
}

}  // namespace quarn::runtime
