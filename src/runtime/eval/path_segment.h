// One URL path segment, percent-encoded: how a fetch puts a value into its request path and how
// a recording key shows it.
#pragma once

#include <string>
#include <string_view>

namespace quarn::runtime {

// Appends `text` to `out` as one URL path segment: every byte other than ASCII letters, digits,
// "-", ".", "_" and "~" written as "%" and two upper-case hexadecimal digits.
inline void append_path_segment(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                      byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
}

}  // namespace quarn::runtime
