// The walk is conservative: every way an expression can reach its pipeline item other than a
// plain field read counts as seeing the item whole.
#include "runtime/eval/item_fields.h"

#include <utility>

#include "support/overloaded.h"

namespace quarn::runtime {

using syntax::Expr;
using syntax::PipelineOp;

namespace {

class FieldReads {
 public:
  // `param`: the name a top-level lambda bound to the item, or nullptr.
  explicit FieldReads(const std::string* param) : param_(param) {}

  void walk(const Expr& expr) {
    if (whole_) {
      return;
    }
    std::visit(Overloaded{
                   [&](const Expr::ImplicitField& e) { fields_.push_back(e.name); },
                   [&](const Expr::Var& e) { see_name(e.name); },
                   [&](const Expr::EnvVar& e) { see_name(e.name); },  // `$x` reads a local too
                   [&](const Expr::Field& e) {
                     if (is_param(*e.object)) {
                       fields_.push_back(e.name);
                     } else {
                       walk(*e.object);
                     }
                   },
                   [&](const Expr::Call& e) {
                     // A method called on the item itself sees all of it.
                     const auto* method = std::get_if<Expr::Field>(&e.callee->node);
                     if (std::holds_alternative<Expr::ImplicitField>(e.callee->node) ||
                         (method && is_param(*method->object))) {
                       whole_ = true;
                       return;
                     }
                     walk(*e.callee);
                     for (const Expr& arg : e.args) {
                       walk(arg);
                     }
                   },
                   [&](const Expr::Str& e) {
                     for (const syntax::StrPart& part : e.parts) {
                       if (const auto* interp = std::get_if<syntax::StrPart::Interp>(&part.node)) {
                         walk(*interp->expr);
                       }
                     }
                   },
                   [&](const Expr::MatchExpr&) { whole_ = true; },
                   [&](const auto&) {
                     syntax::visit_operands(expr, [&](const Expr& operand) { walk(operand); });
                   },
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
    return param_ && var && var->name == *param_;
  }
  void see_name(const std::string& name) {
    if (param_ && name == *param_) {
      whole_ = true;
    }
  }

  const std::string* param_;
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

}  // namespace

std::optional<std::vector<std::string>> item_fields_read(const Expr& expr, bool lambda_binds_item) {
  if (const auto* lambda = std::get_if<Expr::Lambda>(&expr.node)) {
    if (!lambda_binds_item) {
      return std::nullopt;
    }
    FieldReads reads(&lambda->param);
    reads.walk(*lambda->body);
    return std::move(reads).result();
  }
  FieldReads reads(nullptr);
  reads.walk(expr);
  return std::move(reads).result();
}

std::optional<std::vector<std::string>> element_fields_read(std::span<const PipelineOp> ops) {
  std::vector<std::string> fields;
  for (const PipelineOp& op : ops) {
    const bool seen = std::visit(
        Overloaded{
            [&](const PipelineOp::Filter& f) { return add_reads(f.pred, true, fields); },
            [&](const PipelineOp::Sort& s) { return add_reads(s.key, false, fields); },
            [&](const PipelineOp::Unique& u) {
              return u.by.has_value() && add_reads(*u.by, false, fields);
            },
            // The count of limit and skip is read without an item; reverse only reorders.
            [](const PipelineOp::Limit&) { return true; },
            [](const PipelineOp::Skip&) { return true; },
            [](const PipelineOp::Reverse&) { return true; },
            [](const PipelineOp::Flatten&) { return false; },
            // These end what anyone can see of the elements.
            [](const PipelineOp::Map&) { return true; },
            [](const PipelineOp::Count&) { return true; },
            [](const PipelineOp::Sum&) { return true; },
        },
        op.node);
    if (!seen) {
      return std::nullopt;
    }
    if (const auto* map = std::get_if<PipelineOp::Map>(&op.node)) {
      return add_reads(map->expr, true, fields) ? std::optional(std::move(fields)) : std::nullopt;
    }
    if (std::holds_alternative<PipelineOp::Count>(op.node)) {
      return fields;
    }
    if (const auto* sum = std::get_if<PipelineOp::Sum>(&op.node)) {
      return sum->by && add_reads(*sum->by, false, fields) ? std::optional(std::move(fields))
                                                           : std::nullopt;
    }
  }
  return std::nullopt;  // the result holds the elements themselves
}

std::optional<ElementProbe> filter_probe(std::span<const PipelineOp> ops, PipelineStream& stream) {
  if (ops.empty() || !stream.is_fused()) {
    return std::nullopt;
  }
  const auto* filter = std::get_if<PipelineOp::Filter>(&ops.front().node);
  std::optional<std::vector<std::string>> fields =
      filter ? item_fields_read(filter->pred, true) : std::nullopt;
  if (!fields) {
    return std::nullopt;
  }
  return ElementProbe{std::move(*fields),
                      [&stream](const Value& probe) { return stream.admits(probe); },
                      [&stream](Value element) { stream.push_admitted(std::move(element)); }};
}

}  // namespace quarn::runtime
