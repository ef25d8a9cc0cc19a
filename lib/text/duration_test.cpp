// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <limits>

#include "lib/text/text.hpp"

namespace crate_warden::text {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Checks formatDuration and parseDuration through tables of exact texts and values. Accepted
// inputs are also formatted and parsed again, which ties the two functions together: the text may
// change, as "1.5d" prints as "36h0m0s", but the value may not. Rejected inputs are compared by
// their whole error text, including the quoted input. Both directions are tested at the ends of
// the int64 range, which reaches one nanosecond further below zero than above.
TEST(Duration, Format) {
  struct Case {
    Duration d;
    std::string_view want;
  };
  // Below one second a single unit with a fraction is used, from one second on hours, minutes and
  // seconds; 999'999'999 and 1'000'000'001 lie on either side of that switch. Leading zero units
  // are dropped but trailing ones stay, hence "15m0s". The minimum has no positive int64
  // counterpart and relies on unsigned negation.
  const Case cases[] = {
      {Duration{0}, "0s"},
      {hours(720), "720h0m0s"},
      {minutes(90), "1h30m0s"},
      {minutes(15), "15m0s"},
      {minutes(1), "1m0s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(500), "500ms"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999'999'999), "999.999999ms"},
      {nanoseconds(1'000'000'001), "1.000000001s"},
      {minutes(-90), "-1h30m0s"},
      {nanoseconds(-1500), "-1.5\u00b5s"},
      {Duration{std::numeric_limits<int64_t>::max()}, "2562047h47m16.854775807s"},
      {Duration{std::numeric_limits<int64_t>::min()}, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatDuration(c.d), c.want);
  }
}

TEST(Duration, Parse) {
  struct Case {
    std::string_view in;
    Duration want;
  };
  // Digits on one side of the point are enough, as in ".5s" and "1.s". A fraction is scaled by its
  // unit: "1.5d" is 24h plus 5 * (24h / 10), 36h in all. The last input has a magnitude of 2^63,
  // which only a negative duration can hold.
  const Case cases[] = {
      {"0", Duration{0}},
      {"-0", Duration{0}},
      {"90m", minutes(90)},
      {"1h30m", minutes(90)},
      {"2.5h", minutes(150)},
      {"300ms", milliseconds(300)},
      {"-1.5h", minutes(-90)},
      {"+5s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"0.1h", seconds(360)},
      {"1.5us", nanoseconds(1500)},
      {"1.5\u00b5s", nanoseconds(1500)},
      {"1.5\u03bcs", nanoseconds(1500)},
      {"1h1m1s1ms1us1ns", hours(1) + minutes(1) + seconds(1) + milliseconds(1) + microseconds(1) + nanoseconds(1)},
      {"1.0000000000000000000000001s", seconds(1)},  // below a nanosecond: dropped
      {"30d", hours(720)},
      {"2w", hours(336)},
      {"1d12h", hours(36)},
      {"1.5d", hours(36)},
      {"0.5w", hours(84)},
      {"1w1d1h", hours(193)},
      {"-1d", hours(-24)},
      {"15250w", hours(15250 * 168)},
      {"9223372036854775807ns", Duration{std::numeric_limits<int64_t>::max()}},
      {"-9223372036854775808ns", Duration{std::numeric_limits<int64_t>::min()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseDuration(c.in);
    // Fatal, since the value is read next.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
    // What we print reads back as the same value.
    auto again = parseDuration(formatDuration(*got));
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(*again, *got);
  }
}

TEST(Duration, ParseErrors) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // A unit is the whole run up to the next digit or point, so "7days" names "days" and "1e3s"
  // names "e". In "1.2.3s" that run is empty, which gives the missing unit error. "106752d" is the
  // first whole number of days past the limit of 2^63 ns. "9223372036854775807ns1ns" adds up to
  // exactly 2^63 and fails only at the final check for positive values.
  const Case cases[] = {
      {"7days", R"(time: unknown unit "days" in duration "7days")"},
      {"1y", R"(time: unknown unit "y" in duration "1y")"},
      {"106752d", R"(time: invalid duration "106752d")"},
      {"15251w", R"(time: invalid duration "15251w")"},
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1.2.3s", R"(time: missing unit in duration "1.2.3s")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"1\u00b5x", R"(time: unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
      {"1\"s\\", R"(time: unknown unit "\"s\\" in duration "1\"s\\")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      // Two terms of 2^63 must not wrap around to zero.
      {"-9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "-9223372036854775808ns9223372036854775808ns")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseDuration(c.in);
    // The message is evaluated only when the assertion fails, which is when got does hold a value
    // to format.
    ASSERT_FALSE(got.has_value()) << formatDuration(*got);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

}  // namespace
}  // namespace crate_warden::text
