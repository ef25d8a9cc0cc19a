// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

#include <unistd.h>

#include "lib/text/text.hpp"

namespace crate_warden::text {
namespace {

// 2026-12-14 09:00:00 UTC and 2026-07-01 12:00:00 UTC.
constexpr int64_t kWinter = 1797238800;
constexpr int64_t kSummer = 1782907200;

// Runs each test in a chosen local zone and restores the process's zone afterwards.
class TimeText : public ::testing::Test {
 protected:
  // Runs after a skipped or failed test too. A TZ that was not set before is removed again, so the
  // test's zone does not leak into later tests.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // False when the zone's tz database file is missing on this machine.
  bool useZone(const char* tz) {
    // A name starting with '<' is a POSIX rule that carries its own offset, so it needs no file.
    // For the others the file is checked first, because the C library accepts an unknown name
    // without reporting an error, and the comparison would then fail for a reason unrelated to
    // formatTime.
    if (tz[0] != '<' && access((std::string("/usr/share/zoneinfo/") + tz).c_str(), R_OK) != 0) return false;
    setenv("TZ", tz, 1);
    // localtime_r, which formatTime calls, is not required to reread TZ, so the change is applied
    // here.
    tzset();
    return true;
  }

 private:
  // Initialised with the fixture, before a test body can call useZone. It keeps a copy of the
  // text, since a later setenv may invalidate the pointer from getenv.
  std::optional<std::string> saved_ = [] {
    const char* v = getenv("TZ");
    return v ? std::optional<std::string>(v) : std::nullopt;
  }();
};

TEST_F(TimeText, ZonesAndFractions) {
  struct Case {
    const char* tz;
    Time t;
    std::string_view want;
  };
  // Nanoseconds count forward from the second, so {-1, 999'999'999} is one nanosecond before 1970.
  // POSIX rules write offsets with the sign reversed: "-05:30" lies east of UTC and prints as
  // +0530.
  const Case cases[] = {
      {"Europe/Berlin", {kWinter, 500'000'000, {}}, "2026-12-14 10:00:00.5 +0100 CET"},
      {"Europe/Berlin", {kWinter, 0, {}}, "2026-12-14 10:00:00 +0100 CET"},
      {"Europe/Berlin", {kSummer, 1, {}}, "2026-07-01 14:00:00.000000001 +0200 CEST"},
      {"Europe/Berlin", {kWinter, 123'456'789, {}}, "2026-12-14 10:00:00.123456789 +0100 CET"},
      {"Asia/Kolkata", {kWinter, 120'000'000, {}}, "2026-12-14 14:30:00.12 +0530 IST"},
      // The tz database names this zone by its offset; that name is printed as given.
      {"America/Sao_Paulo", {kWinter, 0, {}}, "2026-12-14 06:00:00 -0300 -03"},
      {"<+0530>-05:30", {kWinter, 0, {}}, "2026-12-14 14:30:00 +0530 +0530"},
      {"UTC", {0, 0, {}}, "1970-01-01 00:00:00 +0000 UTC"},
      {"UTC", {-1, 999'999'999, {}}, "1969-12-31 23:59:59.999999999 +0000 UTC"},
      {"UTC", {951782400, 0, {}}, "2000-02-29 00:00:00 +0000 UTC"},
      {"Europe/Berlin", {kWinter, 0, 1'234'567}, "2026-12-14 10:00:00 +0100 CET m=+0.001234567"},
      {"Europe/Berlin", {kWinter, 5, 3'723'500'000'000}, "2026-12-14 10:00:00.000000005 +0100 CET m=+3723.500000000"},
      {"Europe/Berlin", {kWinter, 0, -5}, "2026-12-14 10:00:00 +0100 CET m=-0.000000005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The first missing zone ends the whole test, including the rows after it.
    if (!useZone(c.tz)) GTEST_SKIP() << "tz database lacks " << c.tz;
    EXPECT_EQ(formatTime(c.t), c.want);
  }
}

// The local zone is 5:30 ahead, so a leak of it into the UTC form would shift the clock time. The
// first value is a negative day count whose year 1 must be padded to four digits.
TEST_F(TimeText, UtcIgnoresLocalZone) {
  if (!useZone("Asia/Kolkata")) GTEST_SKIP() << "tz database lacks Asia/Kolkata";
  EXPECT_EQ(formatTimeUtc({-62135596800, 0, {}}), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(formatTimeUtc({kWinter, 250'000'000, {}}), "2026-12-14 09:00:00.25 +0000 UTC");
  EXPECT_EQ(formatTimeUtc({253402300799, 0, {}}), "9999-12-31 23:59:59 +0000 UTC");
}

TEST_F(TimeText, ClockReadingsCarryMonotonicSuffixFileTimesDoNot) {
  ASSERT_TRUE(useZone("UTC"));
  // Read before nowTime, so a second may tick over between the two; the checks below therefore
  // allow a difference of 1.
  const Time before = Time::fromTimespec({time(nullptr), 0});
  const Time now = nowTime();
  ASSERT_TRUE(now.mono.has_value());
  EXPECT_GE(*now.mono, 0);
  EXPECT_LE(before.sec, now.sec);
  EXPECT_LE(now.sec - before.sec, 1);
  // The clock reading prints like the same time read from a file, plus the suffix.
  const std::string text = formatTime(now);
  const std::string plain = formatTime(Time{now.sec, now.nsec, std::nullopt});
  ASSERT_EQ(text.substr(0, plain.size()), plain);
  const std::string suffix = text.substr(plain.size());
  // The shortest suffix has 15 characters: four for " m=+", one digit, the point and nine
  // decimals.
  ASSERT_GE(suffix.size(), 15u) << suffix;
  EXPECT_EQ(suffix.substr(0, 4), " m=+");
  const std::string secs = suffix.substr(4);
  const auto point = secs.find('.');
  ASSERT_NE(point, std::string::npos) << suffix;
  EXPECT_EQ(secs.size() - point - 1, 9u) << suffix;
  EXPECT_EQ(secs.find_first_not_of("0123456789."), std::string::npos) << suffix;
  // CLOCK_MONOTONIC does not run backwards, so a later reading is equal or greater.
  EXPECT_GE(*nowTime().mono, *now.mono);

  const Time file = Time::fromTimespec({kWinter, 42});
  EXPECT_FALSE(file.mono.has_value());
  EXPECT_EQ(formatTime(file), "2026-12-14 09:00:00.000000042 +0000 UTC");
}

TEST(ElapsedSince, SignedAndSaturated) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The reading 7 must not affect the results, as elapsedSince uses only the seconds and
  // nanoseconds of now.
  const Time now{kWinter, 250'000'000, 7};
  struct Case {
    const char* what;
    int64_t sec, nsec;
    int64_t want;
  };
  // In the row that borrows, 86400 s less half a second gives 86399.5 s. For the two rows at the
  // edge, kMax / 10^9 is 9223372036 whole seconds and the equal nanoseconds cancel out. That
  // difference lies 854775807 ns below kMax, so it is returned exactly, while one more second
  // passes the limit and gives kMax.
  const Case cases[] = {
      {"same instant", kWinter, 250'000'000, 0},
      {"one day before, borrowing a second", kWinter - 86'400, 750'000'000, 86'399'500'000'000},
      {"in the future", kWinter + 2, 0, -1'750'000'000},
      {"one nanosecond ahead", kWinter, 250'000'001, -1},
      // Beyond some 292 years either way the nanoseconds no longer fit 64 bits.
      {"far past", kMin, 0, kMax},
      {"far future", kMax, 999'999'999, kMin},
      {"just inside the range", kWinter - kMax / 1'000'000'000, 250'000'000,
       kMax / 1'000'000'000 * 1'000'000'000},
      {"just beyond the range", kWinter - kMax / 1'000'000'000 - 1, 250'000'000, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(elapsedSince(c.sec, c.nsec, now).count(), c.want);
  }
}

}  // namespace
}  // namespace crate_warden::text
