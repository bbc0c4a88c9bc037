// Coverage-guided fuzz target over everything that reads untrusted text: the whole check
// pipeline, JSON Schema export from source, and declaration inference from JSON. The first
// byte picks the entry; the rest is the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "analysis/driver.h"
#include "syntax/render.h"
#include "tools/inference.h"
#include "tools/side_tools.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto diagnostics = quarn::analysis::check_source(input);
      // Rendering must cope with every span a stage produces.
      (void)quarn::syntax::render_diagnostics(diagnostics, input, "<fuzz>");
      break;
    }
    case 1:
      (void)quarn::runtime::json_schema_of_source(input, "fuzz", "<fuzz>");
      break;
    default:
      (void)quarn::runtime::inspect_json(input, "Root");
      break;
  }
  return 0;
}
