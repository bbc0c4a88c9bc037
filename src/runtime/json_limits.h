// Limits shared by every JSON reader of the system.
#pragma once

#include <cstddef>

namespace quarn::runtime {

// How deeply arrays and objects may nest in a JSON document the system reads. Deeper documents
// are refused, so recursive walks over what was read cannot exhaust the native stack.
inline constexpr std::size_t kMaxJsonNesting = 128;

}  // namespace quarn::runtime
