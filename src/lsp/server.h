// The language server behind `quarn lsp`: JSON-RPC over a pair of byte streams, speaking the
// Language Server Protocol with full document sync. It answers diagnostics (pushed on open and
// change), hover, go to definition, completion, formatting and document symbols; every answer
// comes from the compile driver and the formatter.
#pragma once

#include <cstdio>

namespace quarn::lsp {

// Serves one client reading `in` and writing `out` until the client sends `exit` or the input
// ends. Returns the process exit status: 0 after `shutdown` then `exit`, 1 otherwise.
int serve(std::FILE* in, std::FILE* out);

}  // namespace quarn::lsp
