// SPDX-License-Identifier: MIT
// Sizes in bytes with binary suffixes, as the size thresholds take and show them.
#include <limits>

#include "lib/text/text.hpp"

namespace crate_warden::text {

// Converts between byte counts and text with power-of-1024 suffixes. Parsing counts the leading
// digits, turns at most one trailing letter into a shift, builds the number with overflow checks
// and then shifts it; formatting divides by 1024 while nothing is lost. The two are not inverses:
// formatSize writes "1KiB", which parseSize rejects for its three-letter suffix.
Result<uint64_t> parseSize(std::string_view s) {
  auto invalid = [&] { return fail("invalid size " + quoteLiteral(s)); };
  std::size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == 0 || digits + 1 < s.size()) return invalid();
  unsigned shift = 0;
  if (digits < s.size()) {
    switch (s[digits] | 0x20) {
      case 'b':
        break;
      case 'k':
        shift = 10;
        break;
      case 'm':
        shift = 20;
        break;
      case 'g':
        shift = 30;
        break;
      case 't':
        shift = 40;
        break;
      default:
        return invalid();
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tested before multiplying, since uint64_t would wrap silently: at n = 1844674407370955161 a
    // next digit of 5 passes and 6 fails.
    if (n > (kMax - d) / 10) return fail("size " + quoteLiteral(s) + " is too large");
    n = n * 10 + d;
  }
  if (shift > 0 && n > (kMax >> shift)) return fail("size " + quoteLiteral(s) + " is too large");
  return n << shift;
}

std::string formatSize(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  // Zero divides evenly forever and would climb to "0TiB", so it is excluded.
  while (unit + 1 < std::size(kUnits) && bytes != 0 && bytes % 1024 == 0) {
    bytes /= 1024;
    ++unit;
  }
  return std::to_string(bytes) + kUnits[unit];
}

}  // namespace crate_warden::text
