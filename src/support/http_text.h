// What may stand in an HTTP header: the rules every place that builds a header line shares,
// the checker warning about written names as well as the transport refusing what a request
// would send.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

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

// `name` in ASCII lower case: header names compare without regard to case.
inline std::string lower_header_name(std::string_view name) {
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lowered;
}

// Whether `a` and `b` name the same header.
inline bool same_header_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower_header_name(a) == lower_header_name(b);
}
}  // namespace quarn
