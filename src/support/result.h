// Result<T>: the outcome of an operation that can fail at run time, either a value or a Failure
// carrying the message text that travels up to the user unchanged.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quarn {

struct Failure {
  std::string message;
};

template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}            // NOLINT: implicit by design
  Result(Failure failure) : state_(std::move(failure)) {}  // NOLINT: implicit by design

  bool ok() const { return state_.index() == 0; }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  const Failure& failure() const { return std::get<1>(state_); }
  Failure take_failure() { return std::move(std::get<1>(state_)); }

 private:
  std::variant<T, Failure> state_;
};

}  // namespace quarn
