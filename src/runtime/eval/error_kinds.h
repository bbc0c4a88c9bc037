// The error kinds of failed requests as one table (error_kinds.def): the transport classifies
// statuses by it, mocks answer with its names, and the names are the texts of ErrorValue::kind.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarn::runtime {

enum class ErrorKindSource { kStatus, kMockOnly, kRule };

struct ErrorKindInfo {
  std::string_view name;
  std::uint16_t status;  // 0: none of its own
  ErrorKindSource source;
};

inline constexpr ErrorKindInfo kErrorKinds[] = {
#define QUARN_ERROR_KIND(name, status, source) {#name, status, ErrorKindSource::source},
#include "runtime/eval/error_kinds.def"
#undef QUARN_ERROR_KIND
};

// The names as constants: error_kind::kNotFound is "NotFound".
namespace error_kind {
#define QUARN_ERROR_KIND(name, status, source) inline constexpr std::string_view k##name = #name;
#include "runtime/eval/error_kinds.def"
#undef QUARN_ERROR_KIND
}  // namespace error_kind

}  // namespace quarn::runtime
