// Number formatting on top of std::to_chars, which yields the shortest round-trip digits.
#include "support/number_text.h"

#include <charconv>
#include <cmath>

namespace quarn {

std::string positional_number_text(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  // 1e308 in positional form needs 309 digits; 1e-320 needs about 330 characters.
  char buffer[400];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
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
