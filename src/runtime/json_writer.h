// Writes the owned JSON tree as indented text: the layout of exported documents.
#pragma once

#include <string>

#include "runtime/json_document.h"

namespace quarn::runtime {

// `value` as indented JSON: every member or element on its own line, indented by two spaces
// per level, "key": value with ": " between, "{}" and "[]" for empty containers, members in
// the tree's order, no line feed at the end. Strings escape only the quotation mark, the
// reverse solidus and control characters; a non-finite double is written null.
std::string write_indented_json(const JsonValue& value);

}  // namespace quarn::runtime
