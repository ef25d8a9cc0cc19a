// SPDX-License-Identifier: MIT
// Points in time in the layout of Go's Time.String(): "2006-01-02 15:04:05.999999999 -0700 MST",
// plus " m=+1.234567890" for times read from the clock during the run.
#include <ctime>
#include <limits>

#include "lib/text/text.hpp"

namespace crate_warden::text {
namespace {

// Turns seconds and nanoseconds into calendar text, reads the clocks and measures the distance
// between two points in time. formatTime and formatTimeUtc only choose an offset and a zone name;
// formatIn does the layout, with civilFromDays for the date and appendInt for the numbers. nowTime
// adds a monotonic reading, counted from a start value that the whole process shares, while
// fromTimespec leaves it empty.
constexpr int64_t kNsPerSec = 1'000'000'000;

int64_t monoNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSec + ts.tv_nsec;
}

// The local static is set by the first call and then kept, so a caller that runs before
// kStartAtInit is initialised still gets the same base.
int64_t processStart() {
  static const int64_t start = monoNowNs();
  return start;
}

// Read during static initialisation, so monotonic readings count from the process start
// even when the first clock read comes much later.
[[maybe_unused]] const int64_t kStartAtInit = processStart();

// Rounds toward minus infinity, where C++ division rounds toward zero: floorDiv(-1, 86400) is -1,
// so a second before 1970 falls on the previous day.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Civil {
  int64_t year;
  unsigned month, day;
};

// The proleptic Gregorian date of a day count since 1970-01-01.
Civil civilFromDays(int64_t z) {
  // Counts from 0000-03-01 instead, which puts the leap day at the end of a counted year. For
  // 1970-01-01, z becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, so d = 1 and m = 1.
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before, hence the extra
  // one: 369 + 1600 + 1 = 1970.
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Appends v with at least `width` digits, zero-padded, and a leading "-" when negative.
void appendInt(std::string& out, int64_t v, int width) {
  auto u = static_cast<uint64_t>(v);
  if (v < 0) {
    out.push_back('-');
    // Negated as unsigned, which is defined even for the smallest int64_t.
    u = -u;
  }
  char buf[24];
  int w = sizeof buf;
  do {
    buf[--w] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int n = static_cast<int>(sizeof buf) - w; n < width; ++n) out.push_back('0');
  out.append(buf + w, sizeof buf - static_cast<std::size_t>(w));
}

void appendOffset(std::string& out, int64_t offsetSec) {
  int64_t zone = offsetSec / 60;
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
  } else {
    out.push_back('+');
  }
  appendInt(out, zone / 60, 2);
  appendInt(out, zone % 60, 2);
}

std::string formatIn(const Time& t, int64_t offsetSec, std::string_view zone) {
  std::string out;
  out.reserve(64);
  const int64_t local = t.sec + offsetSec;
  const int64_t days = floorDiv(local, 86400);
  const int64_t secOfDay = local - days * 86400;
  const Civil c = civilFromDays(days);
  appendInt(out, c.year, 4);
  out.push_back('-');
  appendInt(out, c.month, 2);
  out.push_back('-');
  appendInt(out, c.day, 2);
  out.push_back(' ');
  appendInt(out, secOfDay / 3600, 2);
  out.push_back(':');
  appendInt(out, secOfDay / 60 % 60, 2);
  out.push_back(':');
  appendInt(out, secOfDay % 60, 2);
  if (t.nsec != 0) {
    std::string frac;
    appendInt(frac, t.nsec, 9);
    // The nine padded digits keep their place value when trailing zeros go: 120000000 leaves "12",
    // while 1 stays "000000001". A nonzero nsec ensures that a digit remains.
    frac.erase(frac.find_last_not_of('0') + 1);
    out.push_back('.');
    out += frac;
  }
  out.push_back(' ');
  appendOffset(out, offsetSec);
  out.push_back(' ');
  if (zone.empty()) {
    appendOffset(out, offsetSec);
  } else {
    out += zone;
  }
  if (t.mono) {
    auto m = static_cast<uint64_t>(*t.mono);
    out += " m=";
    // The sign is written separately because -5 ns has zero whole seconds, which could not carry
    // it.
    if (*t.mono < 0) {
      out.push_back('-');
      m = -m;
    } else {
      out.push_back('+');
    }
    appendInt(out, static_cast<int64_t>(m / kNsPerSec), 0);
    out.push_back('.');
    appendInt(out, static_cast<int64_t>(m % kNsPerSec), 9);
  }
  return out;
}

}  // namespace

Time Time::fromTimespec(const struct timespec& ts) {
  return Time{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec), std::nullopt};
}

Time nowTime() {
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  Time t = Time::fromTimespec(wall);
  t.mono = monoNowNs() - processStart();
  return t;
}

Duration elapsedSince(int64_t sec, int64_t nsec, const Time& now) {
  // Seconds times 10^9 overflow 64 bits beyond 292 years; 128 bits hold any difference.
  const __int128 d =
      (static_cast<__int128>(now.sec) - sec) * kNsPerSec + (static_cast<__int128>(now.nsec) - nsec);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (d > kMax) return Duration{kMax};
  if (d < kMin) return Duration{kMin};
  return Duration{static_cast<int64_t>(d)};
}

std::string formatTime(const Time& t) {
  const auto tt = static_cast<time_t>(t.sec);
  struct tm tm{};
  // The conversion fails when the year does not fit struct tm; the time is then shown in UTC.
  if (localtime_r(&tt, &tm) == nullptr) return formatIn(t, 0, "UTC");
  return formatIn(t, tm.tm_gmtoff, tm.tm_zone != nullptr ? tm.tm_zone : "");
}

std::string formatTimeUtc(const Time& t) { return formatIn(t, 0, "UTC"); }

}  // namespace crate_warden::text
