// Request outcomes as one comparable line of text, for tests of mocks and recordings.
#pragma once

#include <string>

#include "runtime/http_outcome.h"

namespace quarn::runtime::test {

// "ok <display>" for a success; "err <kind> <status or -> <message> [payload <display>]" for a
// failure.
inline std::string outcome_text(const HttpOutcome& outcome) {
  if (const Value* body = outcome.body()) {
    return "ok " + display_value(*body);
  }
  const ErrorValue& error = *outcome.error();
  std::string text = "err " + error.kind + " ";
  text += error.status ? std::to_string(*error.status) : "-";
  text += " " + error.message;
  if (error.payload) {
    text += " payload " + display_value(*error.payload);
  }
  return text;
}

}  // namespace quarn::runtime::test
