// The one text form of diagnostics shown to users: a header, a location line and the primary
// line of source with a caret underline, then related, help and note lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "syntax/diagnostic.h"

namespace quarn::syntax {

// Renders `diagnostics` in list order against `text`, naming the source `source_name`; an empty
// list renders as the empty string. With `color`, the header, the underline and the margin
// carry terminal colour escapes.
std::string render_diagnostics(const std::vector<Diagnostic>& diagnostics, std::string_view text,
                               const std::string& source_name, bool color = false);

}  // namespace quarn::syntax
