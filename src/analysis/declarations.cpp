// Symbol sets and the table of record types.
#include "analysis/declarations.h"

#include <string_view>
#include <utility>
#include <variant>

#include "support/flat_hash.h"

namespace quarn::analysis {

namespace {

// The fields of one record declaration, resolved against the records declared before it.
std::vector<CheckedField> check_fields(const syntax::TypeDecl& decl, const TypeTable& earlier,
                                       WrittenFields written,
                                       std::vector<syntax::Diagnostic>& diagnostics) {
  std::vector<CheckedField> fields;
  fields.reserve(decl.fields.size());
  // Most records are short: a set of the names seen is only worth making for a long one.
  constexpr std::size_t kScanned = 8;
  // Holds views into the names owned by `decl`, which outlives this call; it stays empty for a
  // record of up to eight fields.
  FlatHashSet<std::string_view> seen;
  for (const syntax::FieldDecl& field : decl.fields) {
    bool repeated = false;
    if (decl.fields.size() <= kScanned) {
      // Repeated fields are pushed too, so `fields` holds every name seen so far: three fields
      // named `a` give two errors, at the second and the third.
      for (const CheckedField& earlier_field : fields) {
        repeated = repeated || earlier_field.name == field.name;
      }
    } else {
      repeated = !seen.insert(field.name);
    }
    if (repeated) {
      diagnostics.push_back(syntax::Diagnostic::error(
          "duplicate field `" + field.name + "` in `" + decl.name + "`", field.span));
    }
    // A repeated field is reported but still kept, so the result has one entry per written field,
    // in source order. Both branches resolve the type; they differ only in what is copied beside
    // it.
    if (written == WrittenFields::kCopied) {
      fields.push_back(CheckedField{field.name, field.ty, resolve_type(field.ty, earlier),
                                    field.constraint, field.span});
    } else {
      fields.push_back(
          CheckedField{field.name, {}, resolve_type(field.ty, earlier), {}, field.span});
    }
  }
  return fields;
}

}  // namespace

Declarations build_declarations(const syntax::Program& program, WrittenFields written) {
  Declarations out;
  std::size_t endpoints = 0;
  std::size_t types = 0;
  std::size_t flows = 0;
  for (const syntax::Item& item : program.items) {
    // Each test adds 0 or 1. The totals count declarations, so with repeated names they are upper
    // bounds on the set sizes.
    endpoints += std::holds_alternative<syntax::EndpointDecl>(item.node);
    types += std::holds_alternative<syntax::TypeDecl>(item.node);
    flows += std::holds_alternative<syntax::FlowDecl>(item.node);
  }
  out.endpoints.reserve(endpoints);
  out.type_names.reserve(types);
  out.flow_names.reserve(flows);
  for (const syntax::Item& item : program.items) {
    if (const auto* endpoint = std::get_if<syntax::EndpointDecl>(&item.node)) {
      out.endpoints.insert(endpoint->name);
    } else if (const auto* type = std::get_if<syntax::TypeDecl>(&item.node)) {
      out.type_names.insert(type->name);
    } else if (const auto* flow = std::get_if<syntax::FlowDecl>(&item.node)) {
      out.flow_names.insert(flow->name);
    }
  }
  // Source order matters here: `out.types` holds just the records already passed, so a field
  // naming its own record or a later one is resolved without finding it there.
  for (const syntax::Item& item : program.items) {
    if (const auto* type = std::get_if<syntax::TypeDecl>(&item.node)) {
      std::vector<CheckedField> fields = check_fields(*type, out.types, written, out.diagnostics);
      // Inserted only after its fields are resolved. With `A`, `B`, `A` declared in that order,
      // `B` is resolved against the first `A`, and errors from that first `A` stay in
      // `diagnostics`.
      out.types.insert_or_assign(type->name, std::move(fields));
    }
  }
  return out;
}

}  // namespace quarn::analysis
