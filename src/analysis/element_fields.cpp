// The walk is conservative: every way an expression can reach its pipeline item other than a
// plain field read counts as seeing the item whole.
#include "analysis/element_fields.h"

#include <utility>

#include "support/overloaded.h"

namespace quarn::analysis {

using lowered::Expr;
using lowered::PipelineOperator;
using lowered::Stage;

namespace {

class FieldReads {
 public:
  // `param`: the slot a top-level lambda bound to the item, if any.
  explicit FieldReads(std::optional<lowered::Slot> param) : param_(param) {}

  void walk(const Expr& expr) {
    if (whole_) {
      return;
    }
    auto each = [&](const auto& exprs) {
      for (const Expr& e : exprs) {
        walk(e);
      }
    };
    auto maybe = [&](const lowered::Ptr<Expr>& e) {
      if (e) {
        walk(*e);
      }
    };
    std::visit(Overloaded{
                   [&](const Expr::ImplicitField& e) { fields_.push_back(e.name); },
                   [&](const Expr::Var& e) { see_slot(e.slot); },
                   [&](const Expr::EnvVar& e) { see_slot(e.slot); },  // `$x` reads a local too
                   [&](const Expr::Field& e) {
                     if (is_param(*e.object)) {
                       fields_.push_back(e.name);
                     } else {
                       walk(*e.object);
                     }
                   },
                   [&](const Expr::Index& e) {
                     walk(*e.object);
                     walk(*e.index);
                   },
                   [&](const Expr::CallFunction& e) { each(e.args); },
                   [&](const Expr::MakeError& e) { maybe(e.arg); },
                   [&](const Expr::Fake& e) { maybe(e.count); },
                   [&](const Expr::CallMethod& e) {
                     // A method called on the item itself sees all of it.
                     if (is_param(*e.object)) {
                       whole_ = true;
                       return;
                     }
                     walk(*e.object);
                     each(e.args);
                   },
                   [&](const Expr::Unary& e) { walk(*e.operand); },
                   [&](const Expr::Binary& e) {
                     walk(*e.lhs);
                     walk(*e.rhs);
                   },
                   [&](const Expr::Str& e) {
                     for (const Expr::Str::Part& part : e.parts) {
                       maybe(part.expr);
                     }
                   },
                   [&](const Expr::Record& e) {
                     for (const Expr::Record::Entry& entry : e.entries) {
                       walk(*entry.value);
                     }
                   },
                   [&](const Expr::List& e) {
                     for (const Expr::List::Item& item : e.items) {
                       walk(*item.value);
                     }
                   },
                   [&](const Expr::Lambda& e) { walk(*e.body); },
                   [&](const Expr::Match&) { whole_ = true; },
                   // Literals, and calls whose arguments are never evaluated.
                   [](const auto&) {},
               },
               expr.node);
  }

  std::optional<std::vector<std::string>> result() && {
    if (whole_) {
      return std::nullopt;
    }
    return std::move(fields_);
  }

 private:
  bool is_param(const Expr& expr) const {
    const auto* var = std::get_if<Expr::Var>(&expr.node);
    return param_ && var && var->slot == *param_;
  }
  void see_slot(lowered::Slot slot) {
    if (param_ && slot == *param_) {
      whole_ = true;
    }
  }

  std::optional<lowered::Slot> param_;
  std::vector<std::string> fields_;
  bool whole_ = false;
};

// Appends what `expr` reads to `fields`; false when it may see the item whole.
bool add_reads(const Expr& expr, bool lambda_binds_item, std::vector<std::string>& fields) {
  std::optional<std::vector<std::string>> read = item_fields_read(expr, lambda_binds_item);
  if (!read) {
    return false;
  }
  fields.insert(fields.end(), read->begin(), read->end());
  return true;
}

// The same for a stage's argument; a stage without one (`unique()`, `sum()`) works on the
// elements themselves.
bool add_arg_reads(const Stage& stage, bool lambda_binds_item, std::vector<std::string>& fields) {
  return stage.arg && add_reads(*stage.arg, lambda_binds_item, fields);
}

}  // namespace

std::optional<std::vector<std::string>> item_fields_read(const Expr& expr, bool lambda_binds_item) {
  if (const auto* lambda = std::get_if<Expr::Lambda>(&expr.node)) {
    if (!lambda_binds_item) {
      return std::nullopt;
    }
    FieldReads reads(lambda->param);
    reads.walk(*lambda->body);
    return std::move(reads).result();
  }
  FieldReads reads(std::nullopt);
  reads.walk(expr);
  return std::move(reads).result();
}

std::optional<std::vector<std::string>> element_fields_read(std::span<const Stage> stages) {
  std::vector<std::string> fields;
  for (const Stage& stage : stages) {
    switch (stage.op) {
      case PipelineOperator::Filter:
      case PipelineOperator::Sort:
        if (!add_arg_reads(stage, stage.op == PipelineOperator::Filter, fields)) {
          return std::nullopt;
        }
        break;
      case PipelineOperator::Unique:
        if (!add_arg_reads(stage, false, fields)) {
          return std::nullopt;
        }
        break;
      // The count of limit and skip is read without an item; reverse only reorders.
      case PipelineOperator::Limit:
      case PipelineOperator::Skip:
      case PipelineOperator::Reverse:
        break;
      case PipelineOperator::Flatten:
        return std::nullopt;
      // These end what anyone can see of the elements.
      case PipelineOperator::Map:
        return add_arg_reads(stage, true, fields) ? std::optional(std::move(fields)) : std::nullopt;
      case PipelineOperator::Count:
        return fields;
      case PipelineOperator::Sum:
        return add_arg_reads(stage, false, fields) ? std::optional(std::move(fields))
                                                   : std::nullopt;
    }
  }
  return std::nullopt;  // the result holds the elements themselves
}

std::optional<std::vector<std::string>> leading_filter_fields(std::span<const Stage> stages) {
  if (stages.empty() || stages.front().op != PipelineOperator::Filter || !stages.front().arg) {
    return std::nullopt;
  }
  return item_fields_read(*stages.front().arg, true);
}

}  // namespace quarn::analysis
