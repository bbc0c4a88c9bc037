// The usual helper for visiting a std::variant with one lambda per alternative.
#pragma once

namespace quarn {

template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace quarn
