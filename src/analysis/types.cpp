// Resolution and display of checker types.
#include "analysis/types.h"

#include <array>
#include <string_view>

#include "support/overloaded.h"

namespace quarn::analysis {
namespace {

// Built-in names written in source, matched exactly.
std::optional<Type> builtin_type(std::string_view name) {
  // Both spellings collapse into one alternative, so the written form is lost: a field declared
  // `Int` is later shown by display_type as `Integer`, and `Number` as `Float`.
  if (name == "Int" || name == "Integer") {
    return Type{Type::Int{}};
  }
  if (name == "Float" || name == "Number") {
    return Type{Type::Float{}};
  }
  if (name == "Bool" || name == "Boolean") {
    return Type{Type::Bool{}};
  }
  if (name == "Str" || name == "String") {
    return Type{Type::String{}};
  }
  if (name == "Null") {
    return Type{Type::Null{}};
  }
  if (name == "Duration") {
    return Type{Type::Duration{}};
  }
  // Unlike the names above, a scalar keeps its spelling, so `UUID` and `Uuid` stay different names
  // in messages. The `Secret` entry matters most: is_secret compares the stored name, and without
  // the entry a field written `Secret` would no longer resolve to a Scalar, so the leak checks
  // would miss it. Raise the array size along with any new entry, or the initializer will not
  // compile.
  static constexpr std::array<std::string_view, 9> kScalars = {
      "Url", "UUID", "Uuid", "Date", "Time", "DateTime", "Email", "Status", "Secret"};
  for (std::string_view scalar : kScalars) {
    if (name == scalar) {
      return Type{Type::Scalar{std::string(name)}};
    }
  }
  return std::nullopt;
}

// A known name with the wrong number of arguments falls through to Unknown, so `Result<User>` is
// treated like an unrecognised generic and raises no error here.
Type resolve_generic(const syntax::TypeRef& type, const syntax::TypeRef::Generic& generic,
                     const TypeTable& table) {
  // Only the success argument becomes a Type; the error argument is kept as bare names.
  // `Result<User, A | B>` closes the errors to A and B, while a second argument that is not a
  // union leaves them open.
  if (result_generic(type) != nullptr && generic.args.size() == 2) {
    return Type{Type::Result{resolve_type(generic.args[0], table), error_names(generic.args[1])}};
  }
  if (generic.name == "Response" && generic.args.size() == 1) {
    return Type{Type::Response{resolve_type(generic.args[0], table)}};
  }
  // `Option<T>` yields the same alternative as the written `T?`, so strip_optional and
  // display_type need no second case.
  if (generic.name == "Option" && generic.args.size() == 1) {
    return Type{Type::Optional{resolve_type(generic.args[0], table)}};
  }
  return Type{Type::Unknown{}};
}

}  // namespace

// The result points into `type` and must not outlive it.
const syntax::TypeRef::Generic* result_generic(const syntax::TypeRef& type) {
  const auto* generic = std::get_if<syntax::TypeRef::Generic>(&type.node);
  return generic != nullptr && generic->name == "Result" ? generic : nullptr;
}

// Wrappers survive an unresolvable inner name: with `Foo` undeclared, `Foo[]` becomes a List of
// Unknown, shown as `?[]`, and element_type still finds its element.
Type resolve_type(const syntax::TypeRef& ref, const TypeTable& table) {
  return std::visit(Overloaded{
                        [&](const syntax::TypeRef::Named& named) -> Type {
                          // Built-ins are tried before the table, so a declared record named
                          // `Status` cannot be reached through a written type; the name resolves
                          // to the scalar.
                          if (auto builtin = builtin_type(named.name)) {
                            return std::move(*builtin);
                          }
                          // Only the name is stored, never the fields, which lets records refer to
                          // themselves or each other without an endless Type. The table must
                          // therefore already hold the name at this point, or the reference
                          // becomes Unknown.
                          if (table.find(named.name) != table.end()) {
                            return Type{Type::Named{named.name}};
                          }
                          return Type{Type::Unknown{}};
                        },
                        [&](const syntax::TypeRef::Optional& optional) -> Type {
                          return Type{Type::Optional{resolve_type(*optional.inner, table)}};
                        },
                        [&](const syntax::TypeRef::List& list) -> Type {
                          return Type{Type::List{resolve_type(*list.inner, table)}};
                        },
                        [&](const syntax::TypeRef::Generic& generic) -> Type {
                          return resolve_generic(ref, generic, table);
                        },
                        // A union means something only as the error argument of Result.
                        [](const syntax::TypeRef::Union&) -> Type { return Type{Type::Unknown{}}; },
                    },
                    ref.node);
}

// Suffixes are added from the inside out: a List of Optional User prints `User?[]`, an Optional
// List of User prints `User[]?`.
std::string display_type(const Type& type) {
  return std::visit(
      Overloaded{
          [](const Type::Unknown&) -> std::string { return "?"; },
          [](const Type::Int&) -> std::string { return "Integer"; },
          [](const Type::Float&) -> std::string { return "Float"; },
          [](const Type::Bool&) -> std::string { return "Boolean"; },
          [](const Type::String&) -> std::string { return "String"; },
          [](const Type::Null&) -> std::string { return "Null"; },
          [](const Type::Duration&) -> std::string { return "Duration"; },
          [](const Type::Scalar& scalar) -> std::string { return scalar.name; },
          [](const Type::Named& named) -> std::string { return named.name; },
          [](const Type::List& list) -> std::string { return display_type(*list.element) + "[]"; },
          [](const Type::Optional& optional) -> std::string {
            return display_type(*optional.inner) + "?";
          },
          [](const Type::Result& result) -> std::string {
            std::string text = "Result<" + display_type(*result.success) + ", ";
            if (!result.errors) {
              return text + "?>";
            }
            for (std::size_t i = 0; i < result.errors->size(); ++i) {
              if (i > 0) {
                text += " | ";
              }
              text += (*result.errors)[i];
            }
            return text + ">";
          },
          [](const Type::Response& response) -> std::string {
            return "Response<" + display_type(*response.body) + ">";
          },
          [](const Type::Error&) -> std::string { return "Error"; },
      },
      type.node);
}

std::optional<Type> error_method_type(std::string_view name) {
  for (const ErrorMethodInfo& method : kErrorMethods) {
    if (method.name != name) {
      continue;
    }
    // An Unknown result means the method exists but its type cannot be told, whereas nullopt after
    // the loop means there is no such method. An enumerator without a case would leave the switch
    // and end up as that nullopt.
    switch (method.result) {
      case ErrorMethodType::kString:
        return Type{Type::String{}};
      case ErrorMethodType::kOptionalInt:
        return Type{Type::Optional{Type{Type::Int{}}}};
      case ErrorMethodType::kUnknown:
        return Type{Type::Unknown{}};
    }
  }
  return std::nullopt;
}

std::optional<Type> response_field_type(const Type::Response& response, std::string_view field) {
  if (field == "status") {
    return Type{Type::Int{}};
  }
  if (field == "headers") {
    return Type{Type::Unknown{}};
  }
  if (field == "body") {
    return *response.body;
  }
  return std::nullopt;
}

// Walks pointers instead of copying, so the returned reference lives only as long as `type`. It
// stops at the first node that is not Optional: `User?[]?` gives `User?[]`.
const Type& strip_optional(const Type& type) {
  const Type* current = &type;
  while (const auto* optional = std::get_if<Type::Optional>(&current->node)) {
    current = &*optional->inner;
  }
  return *current;
}

// Optionals inside the list are kept, so `User?[]?` yields `User?`. The element is returned as a
// copy and may outlive `type`.
std::optional<Type> element_type(const Type& type) {
  if (const auto* list = std::get_if<Type::List>(&strip_optional(type).node)) {
    return *list->element;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> error_names(const syntax::TypeRef& ref) {
  const auto* union_ref = std::get_if<syntax::TypeRef::Union>(&ref.node);
  if (union_ref == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  // Members that are not plain names are skipped, but the list still counts as closed. The names
  // are not looked up here.
  for (const syntax::TypeRef& member : union_ref->members) {
    if (const auto* named = std::get_if<syntax::TypeRef::Named>(&member.node)) {
      names.push_back(named->name);
    }
  }
  return names;
}

bool is_secret(const Type& type) {
  const auto* scalar = std::get_if<Type::Scalar>(&type.node);
  return scalar != nullptr && scalar->name == "Secret";
}

}  // namespace quarn::analysis
