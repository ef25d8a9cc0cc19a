// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/text/text.hpp"

namespace crate_warden::text {
namespace {

// Covers how parseUint picks the base from the prefix, in either letter case, and where it lets
// underscores stand.
TEST(ParseUint, AcceptsEveryBaseAndSeparator) {
  struct Case {
    std::string_view in;
    uint64_t want;
  };
  // In "0_1" the leading zero selects octal and also counts as the digit before the underscore. In
  // "0x_1a" the prefix plays that part, giving 1*16 + 10 = 26.
  const Case cases[] = {
      {"0", 0},
      {"00", 0},
      {"416", 416},
      {"0x10", 16},
      {"0X1a0", 416},
      {"0o644", 420},
      {"0O0640", 416},
      {"0640", 416},
      {"0b101", 5},
      {"0B101", 5},
      {"1_000", 1000},
      {"0_1", 1},
      {"0x_1a", 26},
      {"0b1_0_1", 5},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"0xffff_ffff_ffff_ffff", std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The width is left at its default, which has to be 64 bits for the two largest cases to pass.
    auto got = parseUint(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// Failures quote the whole input, prefix and underscores included, because parseUint keeps the
// original view before it strips anything.
TEST(ParseUint, Errors) {
  struct Case {
    std::string_view in;
    int bitSize;
    std::string_view want;
  };
  // "0x" is too short to count as a prefix, so it is read as octal and fails on the x. For
  // 18446744073709551616, the value before the last digit is 1844674407370955161, just under the
  // cutoff; multiplying by ten still fits, but adding 6 wraps to 0, and the sum being smaller than
  // before reveals the overflow.
  const Case cases[] = {
      {"", 64, R"(strconv.ParseUint: parsing "": invalid syntax)"},
      {"x", 64, R"(strconv.ParseUint: parsing "x": invalid syntax)"},
      {" 1", 64, R"(strconv.ParseUint: parsing " 1": invalid syntax)"},
      {"-1", 64, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"+1", 64, R"(strconv.ParseUint: parsing "+1": invalid syntax)"},
      {"0x", 64, R"(strconv.ParseUint: parsing "0x": invalid syntax)"},
      {"09", 64, R"(strconv.ParseUint: parsing "09": invalid syntax)"},
      {"0b102", 64, R"(strconv.ParseUint: parsing "0b102": invalid syntax)"},
      {"1.5", 64, R"(strconv.ParseUint: parsing "1.5": invalid syntax)"},
      {"_1", 64, R"(strconv.ParseUint: parsing "_1": invalid syntax)"},
      {"1_", 64, R"(strconv.ParseUint: parsing "1_": invalid syntax)"},
      {"1__0", 64, R"(strconv.ParseUint: parsing "1__0": invalid syntax)"},
      {"a\"b", 64, R"(strconv.ParseUint: parsing "a\"b": invalid syntax)"},
      {"18446744073709551616", 64, R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"0x1_0000_0000_0000_0000", 64,
       R"(strconv.ParseUint: parsing "0x1_0000_0000_0000_0000": value out of range)"},
      {"4294967296", 32, R"(strconv.ParseUint: parsing "4294967296": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseUint(c.in, c.bitSize);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().text(), c.want);
  }
  // The 32-bit bound is inclusive; only the table's 4294967296 is past it.
  EXPECT_EQ(parseUint("4294967295", 32).value(), 4294967295u);
}

// Named values are tried first, then the syntax check, and only text that passes reaches strtod.
TEST(ParseFloat, Accepts) {
  struct Case {
    std::string_view in;
    double want;
  };
  // "0x1.8p1" is 1.5 times 2 to the power 1, so 3. Tiny inputs may set ERANGE, but parseFloat
  // reports it only when the result is infinite.
  const Case cases[] = {
      {"3.5", 3.5},
      {"-2", -2},
      {"1e3", 1000},
      {"-1.5E-3", -0.0015},
      {".5", 0.5},
      {"5.", 5},
      {"+7", 7},
      {"1_000.5", 1000.5},
      {"0x1.8p1", 3},
      {"0.1", 0.1},
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
      {"1e-400", 0},  // below the smallest subnormal: zero, not an error
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"inf", HUGE_VAL},
      {"+Inf", HUGE_VAL},
      {"-Infinity", -HUGE_VAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseFloat(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // Compared exactly, with no tolerance, which also works for the infinities.
    EXPECT_EQ(*got, c.want);
  }
  // Kept out of the table because NaN is unequal to itself, so EXPECT_EQ could never pass.
  auto nan = parseFloat("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(ParseFloat, Errors) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // "1.2.3" stops at the second dot with text left over, and "infin" matches five letters where
  // only three or eight will do. A sign before "nan" is refused, though one before "inf" is
  // allowed. "1__0" loses its underscores while being scanned but then fails the placement check.
  const Case cases[] = {
      {"", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"abc", R"(strconv.ParseFloat: parsing "abc": invalid syntax)"},
      {" 1", R"(strconv.ParseFloat: parsing " 1": invalid syntax)"},
      {"1e", R"(strconv.ParseFloat: parsing "1e": invalid syntax)"},
      {"1.2.3", R"(strconv.ParseFloat: parsing "1.2.3": invalid syntax)"},
      {".", R"(strconv.ParseFloat: parsing ".": invalid syntax)"},
      {"0x1.8", R"(strconv.ParseFloat: parsing "0x1.8": invalid syntax)"},
      {"_1", R"(strconv.ParseFloat: parsing "_1": invalid syntax)"},
      {"1__0", R"(strconv.ParseFloat: parsing "1__0": invalid syntax)"},
      {"+nan", R"(strconv.ParseFloat: parsing "+nan": invalid syntax)"},
      {"infin", R"(strconv.ParseFloat: parsing "infin": invalid syntax)"},
      {"1e400", R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
      {"-1e400", R"(strconv.ParseFloat: parsing "-1e400": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseFloat(c.in);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// Zero still needs one digit, which the do-while loop in formatOctal provides by writing before it
// tests.
TEST(FormatOctal, Prefixed) {
  EXPECT_EQ(formatOctal(0644), "0o644");
  EXPECT_EQ(formatOctal(0), "0o0");
  // 64 bits split into 21 groups of three with one bit left over, hence a 1 followed by 21 sevens.
  EXPECT_EQ(formatOctal(std::numeric_limits<uint64_t>::max()), "0o1777777777777777777777");
}

}  // namespace
}  // namespace crate_warden::text
