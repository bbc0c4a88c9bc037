// Request outcomes as one comparable line of text, for tests of mocks and recordings.
#pragma once

#include <string>

#include "runtime/net/http_outcome.h"

namespace quarn::runtime::test {

// "ok <display>" for a success, followed by " status <status>" unless it is 200 and
// " <name>: <value>" per header; "err <kind> <status or -> <message> [payload <display>]" for a
// failure.
inline std::string outcome_text(const HttpOutcome& outcome) {
  if (const Value* body = outcome.body()) {
    const auto& ok = std::get<HttpOutcome::Ok>(outcome.node);
    std::string text = "ok " + display_value(*body);
    if (ok.status != 200) {
      text += " status " + std::to_string(ok.status);
    }
    for (const auto& [name, value] : ok.headers) {
      text += " " + name + ": " + value;
    }
    return text;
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
