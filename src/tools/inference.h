// Type inference from JSON samples: turns a sample document, typically a captured response
// body, into quarn `type` declarations ready to paste into a program. Pure functions of the
// document and the root name.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace quarn::runtime {

// The working state of one inference.
struct InferenceState {
  // (type name, body lines) in the order the declarations were completed.
  std::vector<std::pair<std::string, std::string>> declarations;
  // Every type name assigned so far.
  std::set<std::string, std::less<>> used_names;
  // Per base name, the first numeric suffix not yet known to be taken, so that numbering
  // many types with one base name stays linear.
  std::unordered_map<std::string, std::uint64_t> next_suffix;
};

// The declarations describing `document`, followed by a "// root: ..." line naming the root's
// type; only "// root value has type: ..." when the document holds no object. The root's
// declaration is named after `root_name`.
std::string infer_declarations(const JsonValue& document, std::string_view root_name);

// Parses `json_text` and infers its declarations; a Failure "invalid JSON: ..." when the text
// is not one JSON document.
Result<std::string> inspect_json(std::string_view json_text, std::string_view root_name);

// The type text of `value` ("Integer", "Url", "Address", "Tag[]", "String?"); declares every
// object inside it, named after `name_hint` and the field names below it.
std::string infer_type(const JsonValue& value, std::string_view name_hint, InferenceState& state);

// Declares one type describing all of `objects` (at least one), named after `name_hint`, and
// returns its name. Its fields are the union of the objects' members; a field missing from
// some object or null in one is optional.
std::string declare_object(const std::vector<const JsonValue::Object*>& objects,
                           std::string_view name_hint, InferenceState& state);

// The singular of `name` by its English ending: "categories" -> "category", "items" -> "item",
// "address" and "data" unchanged.
std::string singular_name(std::string_view name);

}  // namespace quarn::runtime
