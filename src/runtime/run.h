// The whole of one run from source text to result, as the Python `run` function needs it:
// compile, set up a live run, drive the top-level script on an event loop made for this call,
// shut the loop down and drop the context.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quarn::runtime {

// The result text of running `text`: nothing when the script produced no value, a string's
// contents unquoted, any other value's display text. Fails with the diagnostics rendered under
// `source_name` when the program does not compile, with the system's description when no event
// loop can be created, and with the run's failure message when the run fails.
Result<std::optional<std::string>> run_source(std::string_view text,
                                              const std::string& source_name);

}  // namespace quarn::runtime
