// Number formatting on top of std::to_chars, which yields the shortest round-trip digits.
#include "support/number_text.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace quarn {

std::string positional_number_text(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  // The shortest round-trip digits come from the scientific form ("1.5e+23"); they are then
  // written out positionally. Asking for the fixed form directly would give the shortest
  // *fixed* text, which for 1e23 is 99999999999999991611392 rather than 1 and 23 zeros.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') {
      digits += c;
    }
  }
  int exponent = std::stoi(std::string(text.substr(e + 1)));
  // The value is 0.d1d2d3... times 10^(exponent + 1).
  int point = exponent + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string json_number_text(double value) {
  double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-7 || magnitude >= 1e21)) {
    char buffer[64];
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string text(buffer, result.ptr);
    // to_chars writes "1e+21" and "1e-08"; JSON readers accept both, but the short form reads
    // better: drop the plus sign and leading zeros of the exponent.
    auto e = text.find('e');
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    bool negative = exponent[0] == '-';
    std::size_t digits = exponent.find_first_not_of("+-0");
    return mantissa + "e" + (negative ? "-" : "") + exponent.substr(digits);
  }
  std::string text = positional_number_text(value);
  if (text.find('.') == std::string::npos) {
    text += ".0";
  }
  return text;
}

}  // namespace quarn
