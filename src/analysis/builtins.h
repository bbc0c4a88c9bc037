// The built-in functions and methods as one table (builtins.def): the checker reads which names
// need no declaration and which methods read their arguments against list elements; the
// language server offers them; the runtime switches over BuiltinFunction and BuiltinMethod.
#pragma once

#include <optional>
#include <string_view>

namespace quarn::analysis {

enum class BuiltinFunction {
#define QUARN_BUILTIN_FUNCTION(name, function, bare) function,
#define QUARN_BUILTIN_METHOD(name, method, arguments)
#define QUARN_BUILTIN_WORD(name)
#include "analysis/builtins.def"
#undef QUARN_BUILTIN_FUNCTION
#undef QUARN_BUILTIN_METHOD
#undef QUARN_BUILTIN_WORD
};

enum class BuiltinMethod {
#define QUARN_BUILTIN_FUNCTION(name, function, bare)
#define QUARN_BUILTIN_METHOD(name, method, arguments) method,
#define QUARN_BUILTIN_WORD(name)
#include "analysis/builtins.def"
#undef QUARN_BUILTIN_FUNCTION
#undef QUARN_BUILTIN_METHOD
#undef QUARN_BUILTIN_WORD
};

// How a method's call is read.
enum class MethodArguments {
  kPlain,         // the receiver and the arguments are ordinary expressions
  kPerElement,    // the arguments are read against each element of the receiving list
  kTypeReceiver,  // the receiver is a type name, never evaluated
};

struct BuiltinFunctionRow {
  std::string_view name;
  BuiltinFunction function;
  bool bare;  // needs no declaration as the receiver of a field access
};

struct BuiltinMethodRow {
  std::string_view name;
  BuiltinMethod method;
  MethodArguments arguments;
};

inline constexpr BuiltinFunctionRow kBuiltinFunctions[] = {
#define QUARN_BUILTIN_FUNCTION(name, function, bare) {#name, BuiltinFunction::function, bare},
#define QUARN_BUILTIN_METHOD(name, method, arguments)
#define QUARN_BUILTIN_WORD(name)
#include "analysis/builtins.def"
#undef QUARN_BUILTIN_FUNCTION
#undef QUARN_BUILTIN_METHOD
#undef QUARN_BUILTIN_WORD
};

inline constexpr BuiltinMethodRow kBuiltinMethods[] = {
#define QUARN_BUILTIN_FUNCTION(name, function, bare)
#define QUARN_BUILTIN_METHOD(name, method, arguments) \
  {#name, BuiltinMethod::method, MethodArguments::arguments},
#define QUARN_BUILTIN_WORD(name)
#include "analysis/builtins.def"
#undef QUARN_BUILTIN_FUNCTION
#undef QUARN_BUILTIN_METHOD
#undef QUARN_BUILTIN_WORD
};

inline constexpr std::string_view kBuiltinWords[] = {
#define QUARN_BUILTIN_FUNCTION(name, function, bare)
#define QUARN_BUILTIN_METHOD(name, method, arguments)
#define QUARN_BUILTIN_WORD(name) #name,
#include "analysis/builtins.def"
#undef QUARN_BUILTIN_FUNCTION
#undef QUARN_BUILTIN_METHOD
#undef QUARN_BUILTIN_WORD
};

// The function called `name`, if it is a built-in one.
constexpr std::optional<BuiltinFunction> find_builtin_function(std::string_view name) {
  for (const BuiltinFunctionRow& row : kBuiltinFunctions) {
    if (row.name == name) {
      return row.function;
    }
  }
  return std::nullopt;
}

// The row of the method called `name`, or null.
constexpr const BuiltinMethodRow* find_builtin_method(std::string_view name) {
  for (const BuiltinMethodRow& row : kBuiltinMethods) {
    if (row.name == name) {
      return &row;
    }
  }
  return nullptr;
}

// Whether `name` needs no declaration when it stands as the receiver of a field access: a
// function marked bare, a word, or a credential scheme.
bool is_builtin_name(std::string_view name);

}  // namespace quarn::analysis
