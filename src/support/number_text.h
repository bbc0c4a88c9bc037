// Shortest round-trip decimal text of doubles, shared by the printer, runtime values and the
// JSON writers so that every place that shows a number shows the same digits.
#pragma once

#include <string>

namespace quarn {

// The shortest decimal text that reads back as `value`, in positional notation and never with
// an exponent; integral values have no fractional part ("2", "-0"). NaN is "NaN", the
// infinities are "inf" and "-inf".
std::string positional_number_text(double value);

// The shortest round-trip JSON number text of a finite `value`: positional between 1e-7 and
// 1e21 (an integral value keeps ".0" so it still reads as a float), exponent form outside.
std::string json_number_text(double value);

}  // namespace quarn
