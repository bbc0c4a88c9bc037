// The checker's type model: Type, the types of declared records (TypeTable) and the resolution of
// types as written in source (TypeRef) into Types. Types serve only three purposes: reading
// fields, recognising fallible results and recognising secrets; there is no compatibility check.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/box.h"
#include "syntax/program.h"

namespace quarn::analysis {

struct Type {
  struct Unknown {};   // "?": the checker cannot tell, and stays quiet
  struct Int {};       // "Integer"
  struct Float {};     // "Float"
  struct Bool {};      // "Boolean"
  struct String {};    // "String"
  struct Null {};      // "Null"
  struct Duration {};  // "Duration"
  struct Scalar {      // a built-in scalar such as Url or Secret, named as written
    std::string name;
  };
  struct Named {  // a declared `type` or `contract`
    std::string name;
  };
  struct List {  // "T[]"
    Box<Type> element;
  };
  struct Optional {  // "T?"
    Box<Type> inner;
  };
  // "Result<T, A | B>". Without `errors` the error type is open: any failure may occur;
  // a list closes it to exactly these variants.
  struct Result {
    Box<Type> success;
    std::optional<std::vector<std::string>> errors;
  };
  // "Response<T>": the status, headers and body `T` of a successful response.
  struct Response {
    Box<Type> body;
  };
  // "Error": what an `Err(e)` arm binds `e` to; it answers the error methods.
  struct Error {};
  using Node = std::variant<Unknown, Int, Float, Bool, String, Null, Duration, Scalar, Named, List,
                            Optional, Result, Response, Error>;
  Node node;
};

// One field of a declared record, with its written and its resolved type.
struct CheckedField {
  std::string name;
  syntax::TypeRef declared;
  Type type;
  OptionalBox<syntax::Constraint> constraint;
  syntax::Span span;
};

// Declared record name -> its fields in declaration order, ordered by name (byte order).
using TypeTable = std::map<std::string, std::vector<CheckedField>, std::less<>>;

// Resolves `ref` against the records of `table`; any form without a meaning is Type::Unknown.
Type resolve_type(const syntax::TypeRef& ref, const TypeTable& table);

// `type` as a generic when it is written `Result<...>` (of any arity), else null: the one place
// that knows the name. A Result with its success and error types has two arguments.
const syntax::TypeRef::Generic* result_generic(const syntax::TypeRef& type);

// The text of `type` as shown in messages: "Integer", "User?[]", "Result<User, ?>".
std::string display_type(const Type& type);

// The element type of `type` once any Optional wrappers are stripped, if a List remains.
std::optional<Type> element_type(const Type& type);

// The error variants named by the written error type `ref` of a Result: the plain-name members
// of a union, in written order; nothing (an open error type) for any other form.
std::optional<std::vector<std::string>> error_names(const syntax::TypeRef& ref);

// What a call of an error method yields, by the rows of error_methods.def.
enum class ErrorMethodType { kString, kOptionalInt, kUnknown };

struct ErrorMethodInfo {
  std::string_view name;
  ErrorMethodType result;
};

inline constexpr ErrorMethodInfo kErrorMethods[] = {
#define QUARN_ERROR_METHOD(name, result, accessor) {#name, ErrorMethodType::result},
#include "analysis/error_methods.def"
#undef QUARN_ERROR_METHOD
};

// The type of calling the error method `name`, or nothing when errors have no such method.
std::optional<Type> error_method_type(std::string_view name);

// The type of the field `field` of a Response<`body`>: Integer for `status`, ? for `headers`
// (a map of lower-case names), `body` for `body`; nothing for any other field.
std::optional<Type> response_field_type(const Type::Response& response, std::string_view field);

// True when `type` is exactly the built-in scalar Secret (no wrapper).
bool is_secret(const Type& type);

// `type` without any Optional wrappers.
const Type& strip_optional(const Type& type);

}  // namespace quarn::analysis
