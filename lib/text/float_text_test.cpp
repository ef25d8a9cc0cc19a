// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/text/text.hpp"

namespace crate_warden::text {
namespace {

// Checks the texts of formatFloat and formatFloatFixed, and that parseFloat turns each finite one
// back into the same double. The two functions differ only in when they use an exponent, so the
// tables concentrate on magnitudes around that switch.
TEST(FormatFloat, ShortestWithExponentOnlyOutsideMinus4To20) {
  struct Case {
    double v;
    std::string_view want;
  };
  // 0.0001 and 1e20 are still written out, 1e-5 and 1e21 are not. 123456789012345678901 has 17
  // shortest digits, and four zeros pad it to its 21 places.
  const Case cases[] = {
      {3.515625, "3.515625"},
      {100, "100"},
      {0.5, "0.5"},
      {0, "0"},
      {-0.0, "-0"},
      {-1.5, "-1.5"},
      {1e6, "1000000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {1e-5, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1.25e22, "-1.25e+22"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatFloat(c.v), c.want);
    auto back = parseFloat(formatFloat(c.v));
    ASSERT_TRUE(back.has_value());
    // Since -0.0 == 0.0, the sign of zero is checked only by the text above.
    EXPECT_EQ(*back, c.v);
  }
}

TEST(FormatFloat, NonFinite) {
  // NaN is unequal to itself, so it could not pass the round-trip comparison of the tables.
  for (auto* f : {&formatFloat, &formatFloatFixed}) {
    EXPECT_EQ(f(HUGE_VAL), "+Inf");
    EXPECT_EQ(f(-HUGE_VAL), "-Inf");
    EXPECT_EQ(f(std::nan("")), "NaN");
  }
}

TEST(FormatFloatFixed, ShortestNeverExponent) {
  struct Case {
    double v;
    std::string_view want;
  };
  // For 1e-7 six zeros go between the point and the digit; 1.5e22 has the digits "15" and gets 21
  // zeros.
  const Case cases[] = {
      {0.9765625, "0.9765625"},
      {123, "123"},
      {1234.5678, "1234.5678"},
      {-2.5, "-2.5"},
      {0, "0"},
      {1e-7, "0.0000001"},
      {5000000000.0 / 1099511627776.0, "0.004547473508864641"},
      {1e21, "1000000000000000000000"},
      {1.5e22, "15000000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatFloatFixed(c.v), c.want);
    auto back = parseFloat(formatFloatFixed(c.v));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.v);
  }
}

}  // namespace
}  // namespace crate_warden::text
