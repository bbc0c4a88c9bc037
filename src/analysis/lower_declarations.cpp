// Lowering of declarations: written types become the shapes a contract check walks, constraint
// bounds and mock responses lowered expressions, mock paths their encoded segments.
#include "analysis/lower_declarations.h"

#include <memory>
#include <utility>
#include <variant>

#include "analysis/lower.h"
#include "analysis/path_text.h"
#include "support/overloaded.h"

namespace quarn::analysis {
namespace {

namespace L = quarn::lowered;

// Turns a checked program's records and mocks into tables that no longer refer to the syntax tree.
// lower_declarations builds the record table first, then walks the program's items and adds each
// mock it meets. Both paths end in the same small steps: lower_type for written types, which calls
// itself through this helper for nested parts, and lower_expr for bounds, responses and payloads.
// Those expressions are lowered without a block layout, so each is a unit with its own frame. No
// state is kept between calls.
L::Ptr<L::TypeShape> shared(const syntax::TypeRef& type) {
  return std::make_shared<const L::TypeShape>(lower_type(type));
}

L::FieldConstraint lower_constraint(const syntax::Constraint& constraint) {
  // The empty range is a placeholder: both visitor cases replace it with a real node.
  L::FieldConstraint lowered{constraint.on_length, L::FieldConstraint::InRange{}};
  std::visit(
      Overloaded{
          [&](const syntax::Constraint::InRange& range) {
            lowered.node = L::FieldConstraint::InRange{lower_expr(range.lo), lower_expr(range.hi)};
          },
          [&](const syntax::Constraint::Compare& compare) {
            // The two operator enums list the same operators in the same order.
            lowered.node = L::FieldConstraint::Compare{static_cast<L::BinaryOp>(compare.op),
                                                       syntax::binop_text(compare.op),
                                                       lower_expr(compare.value)};
          },
      },
      constraint.node);
  return lowered;
}

// The name a mock response is written as: a plain name, or the callee of a call of one.
const std::string* answer_name(const syntax::Expr& response) {
  // A call is swapped for its callee, so `NotFound` and `NotFound(x)` both give "NotFound". Any
  // other form, or a callee that is not a plain variable, gives null. The returned pointer points
  // into the response tree and must not outlive it.
  const syntax::Expr* named = &response;
  if (const auto* call = std::get_if<syntax::Expr::Call>(&response.node)) {
    named = &call->callee.get();
  }
  const auto* var = std::get_if<syntax::Expr::Var>(&named->node);
  return var != nullptr ? &var->name : nullptr;
}

// The whole response is lowered into `value` even when a name is found, because the choice between
// error and value is left to the run.
L::MockAnswer lower_answer(const syntax::Expr& response) {
  L::MockAnswer answer{{}, std::nullopt, lower_expr(response)};
  if (const std::string* name = answer_name(response)) {
    answer.name = *name;
    const auto* call = std::get_if<syntax::Expr::Call>(&response.node);
    // `Kind()` and a plain `Kind` leave the payload unset. For `Kind(a, b)` the payload is `a`.
    if (call != nullptr && !call->args.empty()) {
      answer.payload = lower_expr(call->args.front());
    }
  }
  return answer;
}

L::RouteSegment lower_segment(const syntax::PathSegment& segment) {
  if (const auto* literal = std::get_if<syntax::PathSegment::Literal>(&segment.node)) {
    std::string encoded;
    append_path_text(encoded, literal->text);  // as the fetch step sends it
    return L::RouteSegment{false, std::move(encoded), segment.joined};
  }
  // A segment that is not a literal must be a parameter; std::get throws otherwise.
  const auto& param = std::get<syntax::PathSegment::Param>(segment.node);
  if (const auto* var = std::get_if<syntax::Expr::Var>(&param.expr.node)) {
    return L::RouteSegment{true, var->name, segment.joined};
  }
  return L::RouteSegment{true, "_", segment.joined};
}

}  // namespace

// Recursion follows the written type, whose height the parser bounds.
L::TypeShape lower_type(const syntax::TypeRef& type) {
  return std::visit(
      Overloaded{
          [](const syntax::TypeRef::Named& named) {
            return L::TypeShape{L::TypeShape::Named{named.name}};
          },
          [](const syntax::TypeRef::List& list) {
            return L::TypeShape{L::TypeShape::List{shared(list.inner.get())}};
          },
          [](const syntax::TypeRef::Optional& optional) {
            return L::TypeShape{L::TypeShape::Optional{shared(optional.inner.get())}};
          },
          [&](const syntax::TypeRef::Generic& generic) {
            // A Result with a number of arguments other than two ends as Other and is not tried as
            // a Response. `Result<User, E>` keeps the shape of `User` and drops `E`, while
            // `Result<User>` becomes Other.
            if (result_generic(type) != nullptr) {
              if (generic.args.size() == 2) {
                return L::TypeShape{L::TypeShape::Result{shared(generic.args[0])}};
              }
            } else if (generic.name == "Response" && generic.args.size() == 1) {
              return L::TypeShape{L::TypeShape::Response{shared(generic.args[0])}};
            }
            return L::TypeShape{L::TypeShape::Other{}};
          },
          [](const syntax::TypeRef::Union&) { return L::TypeShape{L::TypeShape::Other{}}; },
      },
      type.node);
}

L::Mock lower_mock(const syntax::MockDecl& decl) {
  L::Mock mock{decl.name, {}};
  mock.routes.reserve(decl.routes.size());
  for (const syntax::MockRoute& route : decl.routes) {
    // The method is copied as written, and segments and routes are pushed in source order, so
    // position in the lowered lists equals position in the declaration.
    L::MockRoute lowered{route.method, {}, lower_answer(route.response)};
    lowered.segments.reserve(route.path.segments.size());
    for (const syntax::PathSegment& segment : route.path.segments) {
      lowered.segments.push_back(lower_segment(segment));
    }
    mock.routes.push_back(std::move(lowered));
  }
  return mock;
}

L::RecordTable lower_records(const TypeTable& types) {
  L::RecordTable records;
  for (const auto& [name, fields] : types) {
    // Indexing creates the entry, so a record without fields still appears in the table, with an
    // empty list.
    std::vector<L::RecordField>& lowered = records[name];
    lowered.reserve(fields.size());
    for (const CheckedField& field : fields) {
      // Stays empty for a field without a `where`, which keeps "no constraint" distinct from the
      // placeholder range in lower_constraint.
      std::optional<L::FieldConstraint> constraint;
      if (field.constraint) {
        constraint = lower_constraint(*field.constraint);
      }
      lowered.push_back(
          L::RecordField{field.name, lower_type(field.declared), std::move(constraint)});
    }
  }
  return records;
}

L::Declarations lower_declarations(const syntax::Program& program, const TypeTable& types) {
  L::Declarations declarations{lower_records(types), {}};
  for (const syntax::Item& item : program.items) {
    if (const auto* mock = std::get_if<syntax::MockDecl>(&item.node)) {
      // Mocks that share a name are all kept, in source order; nothing is merged here.
      declarations.mocks.push_back(lower_mock(*mock));
    }
  }
  return declarations;
}

}  // namespace quarn::analysis
