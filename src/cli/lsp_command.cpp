// `quarn lsp`: the language server on standard input and output.
#include <cstdio>

#include "cli/commands.h"
#include "lsp/server.h"

namespace quarn::cli {

int lsp_command(const Arguments& arguments) {
  if (!arguments.positionals.empty()) {
    return usage_error("lsp", "takes no arguments");
  }
  return lsp::serve(stdin, stdout);
}

}  // namespace quarn::cli
