// Shortest round-trip number text.
#include "support/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quarn {
namespace {

TEST(NumberText, PositionalAndJson) {
  struct Row {
    double value;
    const char* positional;
    const char* json;
  };
  // The JSON form marks whole doubles with ".0" and turns to an exponent at 1e21 and at 1e-8,
  // while 1e-7 is still written out. The positional form never uses one.
  const Row rows[] = {
      {1.0, "1", "1.0"},
      {2.5, "2.5", "2.5"},
      {0.1, "0.1", "0.1"},
      {-0.0, "-0", "-0.0"},
      {1e21, "1000000000000000000000", "1e21"},
      {1e23, "100000000000000000000000", "1e23"},
      {1e-7, "0.0000001", "0.0000001"},
      {1e-8, "0.00000001", "1e-8"},
      {123456.789, "123456.789", "123456.789"},
      {-1.5e-10, "-0.00000000015", "-1.5e-10"},
      {5e-324, nullptr, "5e-324"},
  };
  for (const Row& row : rows) {
    // A null positional entry skips that check; 5e-324 written out would need over 300 zeros.
    if (row.positional != nullptr) {
      EXPECT_EQ(positional_number_text(row.value), row.positional) << row.json;
    }
    EXPECT_EQ(json_number_text(row.value), row.json) << row.json;
  }
  EXPECT_EQ(positional_number_text(std::nan("")), "NaN");
  EXPECT_EQ(positional_number_text(-std::numeric_limits<double>::infinity()), "-inf");
  // The largest double is about 1.8 * 10^308, so it has 308 + 1 digits and no point.
  EXPECT_EQ(positional_number_text(1.7976931348623157e308).size(), 309u);
}

}  // namespace
}  // namespace quarn
