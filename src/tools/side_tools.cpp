// Parse, stop on a syntax error with the rendered diagnostics, otherwise export.
#include "tools/side_tools.h"

#include <algorithm>

#include "syntax/parser.h"
#include "syntax/render.h"
#include "tools/json_schema.h"

namespace quarn::runtime {

Result<std::optional<std::string>> json_schema_of_source(std::string_view source,
                                                         std::string_view title,
                                                         std::string_view source_name) {
  syntax::ParseResult parsed = syntax::parse(source);
  // Only errors stop the export. Other diagnostics let it go ahead and are then not reported, but
  // once there is an error they are all rendered with it.
  bool has_error = std::any_of(parsed.diagnostics.begin(), parsed.diagnostics.end(),
                               [](const syntax::Diagnostic& d) { return d.is_error(); });
  if (has_error) {
    return Failure{
        syntax::render_diagnostics(parsed.diagnostics, source, std::string(source_name))};
  }
  // A program without declarations is a success holding nullopt, so callers must tell it apart
  // from a Failure.
  return export_json_schema(parsed.program, title);
}

}  // namespace quarn::runtime
