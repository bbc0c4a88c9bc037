// Contract validation: checks a response body against the field constraints of the `type` or
// `contract` declaration its binding names (`where (>= 0)`, `where (length <= 80)`,
// `where (in 1..10)`). Only constrained fields at the top level of the body are looked at; field
// types and nested records are not. The result is nothing, or the first violation's message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "analysis/lowered_declarations.h"
#include "runtime/eval/value.h"

namespace quarn::runtime {

// The first violation of `value` against the written type `declared`, resolved through the
// records of `records`: a named record is checked field by field, a list element by element, the
// payload of an Ok against the first argument of `Result<T, E>`. Null passes everything but a
// named record; every other form passes. Never fails otherwise and has no side effects beyond
// reading environment variables named in constraint bounds.
std::optional<std::string> validate_contract(const Value& value, const lowered::TypeShape& declared,
                                             const lowered::RecordTable& records);

// The first violation of `value` against the declaration `name` of `records`; a name that is not
// declared (a built-in type, an unknown name) always passes.
std::optional<std::string> validate_declaration(const Value& value, std::string_view name,
                                                const lowered::RecordTable& records);

}  // namespace quarn::runtime
