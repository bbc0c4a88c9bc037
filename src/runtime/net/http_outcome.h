// The outcome of one request, whichever source answered it (the network, a mock or a recording):
// the decoded body of a success, or the ErrorValue of a failure. The fetch step turns it into a
// value or a run failure; recordings store it as it came. A live body may still be JSON text:
// the fetch step then reads it element by element through the pipeline's leading stages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/eval/value.h"
#include "runtime/eval/value_json.h"

namespace quarn::runtime {

// The headers of a response: names in lower case, each once, in ascending byte order, the
// values of a repeated header joined with ", ".
using ResponseHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpOutcome {
  struct Ok {
    // The body; while `json_text` is set it is not read yet and holds Null.
    mutable Value body;
    // The body's text as received (valid UTF-8: the transport makes it so), until something
    // reads it.
    mutable std::optional<std::string> json_text;
    // The response's status and headers; a mock's answer is 200 without headers.
    std::uint16_t status = 200;
    ResponseHeaders headers;

    // The body, read from `json_text` first when that is still pending.
    Value& read() const {
      if (json_text) {
        body = body_value(std::move(*json_text));
        json_text.reset();
      }
      return body;
    }
  };
  struct Err {
    ErrorValue error;
  };
  using Node = std::variant<Ok, Err>;
  Node node;

  static HttpOutcome ok(Value body, std::uint16_t status = 200, ResponseHeaders headers = {}) {
    return HttpOutcome{Ok{std::move(body), std::nullopt, status, std::move(headers)}};
  }
  // A success whose body is the response text `text`, read only when first needed.
  static HttpOutcome ok_text(std::string text, std::uint16_t status = 200,
                             ResponseHeaders headers = {}) {
    return HttpOutcome{Ok{Value(), std::move(text), status, std::move(headers)}};
  }
  static HttpOutcome err(ErrorValue error) { return HttpOutcome{Err{std::move(error)}}; }

  bool is_ok() const { return std::holds_alternative<Ok>(node); }
  // The body of a success, else nullptr.
  const Value* body() const {
    const Ok* ok = std::get_if<Ok>(&node);
    return ok ? &ok->read() : nullptr;
  }
  // The error of a failure, else nullptr.
  const ErrorValue* error() const {
    const Err* err = std::get_if<Err>(&node);
    return err ? &err->error : nullptr;
  }
};

}  // namespace quarn::runtime
