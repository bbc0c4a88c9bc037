// What may stand in an HTTP header: the rules every place that builds a header line shares,
// the checker warning about written names as well as the transport refusing what a request
// would send.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "support/ascii.h"

namespace quarn {

// A header name is an HTTP token: letters, digits and "!#$%&'*+-.^_`|~", at least one.
inline bool is_header_name(std::string_view name) {
  static constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9') || kTokenPunctuation.find(c) != std::string_view::npos;
  });
}

// A header value may not hold a control character other than tab: CR or LF would end the
// header and let the value smuggle in further headers or requests.
inline bool is_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

// Whether `a` and `b` name the same header: header names compare without regard to case.
inline bool same_header_name(std::string_view a, std::string_view b) {
  return equals_ignoring_ascii_case(a, b);
}

}  // namespace quarn
