// The outcome of one request, whichever source answered it (the network, a mock or a recording):
// the decoded body of a success, or the ErrorValue of a failure. The fetch step turns it into a
// value or a run failure; recordings store it as it came.
#pragma once

#include <utility>
#include <variant>

#include "runtime/value.h"

namespace quarn::runtime {

struct HttpOutcome {
  struct Ok {
    Value body;
  };
  struct Err {
    ErrorValue error;
  };
  using Node = std::variant<Ok, Err>;
  Node node;

  static HttpOutcome ok(Value body) { return HttpOutcome{Ok{std::move(body)}}; }
  static HttpOutcome err(ErrorValue error) { return HttpOutcome{Err{std::move(error)}}; }

  bool is_ok() const { return std::holds_alternative<Ok>(node); }
  // The body of a success, else nullptr.
  const Value* body() const {
    const Ok* ok = std::get_if<Ok>(&node);
    return ok ? &ok->body : nullptr;
  }
  // The error of a failure, else nullptr.
  const ErrorValue* error() const {
    const Err* err = std::get_if<Err>(&node);
    return err ? &err->error : nullptr;
  }
};

}  // namespace quarn::runtime
