// JSON Schema export: the record shapes a program declares with `type` and `contract`, as one
// draft 2020-12 document. Works on the parsed program alone; written type names are read
// through this file's own table, not the checker's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "syntax/program.h"

namespace quarn::runtime {

// The identifier of the draft 2020-12 meta-schema, the document's "$schema".
inline constexpr std::string_view kJsonSchemaDialect =
    "https://json-schema.org/draft/2020-12/schema";

// The schema document of every type and contract declared in `program` (a later declaration
// of a name replaces an earlier one), titled `title`, as indented text; nothing when the
// program declares none.
std::optional<std::string> export_json_schema(const syntax::Program& program,
                                              std::string_view title);

// The schema of the written type `type`: scalars by name, lists as arrays, `T?`, `Option<T>`
// and `Result<T, E>` as the schema of `T`, other generics and unions unconstrained.
JsonValue type_schema_of(const syntax::TypeRef& type);

// The schema of the type name `name`: a scalar with its format for the names quarn knows, a
// reference "#/$defs/{name}" for every other name.
JsonValue named_type_schema(std::string_view name);

}  // namespace quarn::runtime
