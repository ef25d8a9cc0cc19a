// SPDX-License-Identifier: MIT
// Durations in the text form of Go's time.Duration: what users type for --age and the like,
// and what the reports print.
#include <array>
#include <tuple>

#include "lib/text/text.hpp"
#include "lib/text/utf8.hpp"

namespace crate_warden::text {
namespace {

// Writes v / 10^prec's fraction into the buffer ending at w, dropping trailing zeros and the
// point when the fraction is zero. Returns the new start and v / 10^prec.
std::pair<std::size_t, uint64_t> fmtFrac(char* buf, std::size_t w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

std::size_t fmtInt(char* buf, std::size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// The time package's own quoting: every byte outside printable ASCII as \xNN.
std::string quoteBytes(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      utf8::appendHex(out, c, 2);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

Error invalidDuration(std::string_view orig) { return Error("time: invalid duration " + quoteBytes(orig)); }

constexpr uint64_t kLimit = uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  uint64_t ns;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
    // Backup policies are written in days and weeks; printing stays in hours (720h0m0s).
    {"d", 86'400'000'000'000},
    {"w", 604'800'000'000'000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string formatDuration(Duration d) {
  std::array<char, 32> arr{};
  char* buf = arr.data();
  std::size_t w = arr.size();
  auto u = static_cast<uint64_t>(d.count());
  bool neg = d.count() < 0;
  if (neg) u = -u;  // also right for the most negative value, in unsigned arithmetic

  if (u < 1'000'000'000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 micro sign in UTF-8: C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::tie(w, u) = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    std::tie(w, u) = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, arr.size() - w);
}

Result<Duration> parseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return fail(invalidDuration(orig));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return fail(invalidDuration(orig));

    // The integer part; more than 2^63 cannot be a duration in any unit.
    uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > kLimit / 10) return fail(invalidDuration(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return fail(invalidDuration(orig));
    }
    bool pre = i > 0;
    s.remove_prefix(i);

    // The fraction: digits beyond what 63 bits hold only stop adding precision.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return fail(invalidDuration(orig));

    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) ++k;
    if (k == 0) return fail("time: missing unit in duration " + quoteBytes(orig));
    std::string_view name = s.substr(0, k);
    s.remove_prefix(k);
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      if (u.name == name) unit = &u;
    }
    if (unit == nullptr) {
      return fail("time: unknown unit " + quoteBytes(name) + " in duration " + quoteBytes(orig));
    }

    if (v > kLimit / unit->ns) return fail(invalidDuration(orig));
    v *= unit->ns;
    if (f > 0) {
      // A double keeps fractions nanosecond-exact: f * unit / scale stays below a week's
      // 6.05e14 nanoseconds, well inside the 53-bit mantissa.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit->ns) / scale));
      if (v > kLimit) return fail(invalidDuration(orig));
    }
    // Checked before adding: two terms of 2^63 each would wrap around to zero.
    if (v > kLimit - total) return fail(invalidDuration(orig));
    total += v;
  }
  if (neg) return Duration{static_cast<int64_t>(-total)};
  if (total > kLimit - 1) return fail(invalidDuration(orig));
  return Duration{static_cast<int64_t>(total)};
}

}  // namespace crate_warden::text
