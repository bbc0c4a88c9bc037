// The source-level entry of the JSON Schema export, as the Python module calls it: parse only
// (no checking), then export. Type inference has its own entry, inspect_json (inference.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quarn::runtime {

// Parses `source` and exports its `type` and `contract` declarations titled `title`: the
// document text, or nothing when it declares none. When parsing reports an error, a Failure
// whose message is every parse diagnostic rendered against `source` under `source_name`.
Result<std::optional<std::string>> json_schema_of_source(std::string_view source,
                                                         std::string_view title,
                                                         std::string_view source_name);

}  // namespace quarn::runtime
