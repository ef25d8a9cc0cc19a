// SPDX-License-Identifier: MIT
#include "lib/text/utf8.hpp"

#include <algorithm>
#include <span>

namespace crate_warden::text::utf8 {
namespace {

// Converts between UTF-8 bytes and code points, and classifies code points by binary search in two
// constant range tables. Decoding reports how many bytes to advance, so a caller can step through
// a string; malformed input advances by one byte. Nothing here keeps state between calls.
struct Range {
  char32_t lo, hi;
};

// The search needs these ranges sorted by lo and not overlapping, since it tests a single
// candidate.
constexpr Range kPrintRanges[] = {
#include "lib/text/print_ranges.inc"
};

constexpr Range kFormatRanges[] = {
#include "lib/text/format_ranges.inc"
};

bool inRanges(std::span<const Range> ranges, char32_t r) {
  auto it =
      std::upper_bound(ranges.begin(), ranges.end(), r, [](char32_t v, const Range& x) { return v < x.lo; });
  // Every range starts above r, so stepping back would leave the table.
  if (it == ranges.begin()) return false;
  --it;
  return r <= it->hi;
}

bool isCont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Decoded decodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // The second byte's range depends on the first: this rules out overlong forms,
  // surrogates and values above U+10FFFF without decoding them first.
  std::size_t size = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r = 0;
  // C0 and C1 could only begin overlong forms of ASCII, so they fall through to the error, as
  // stray continuation bytes do.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // A truncated sequence must be caught before s[1] is read, as string_view indexing is unchecked.
  if (s.size() < size) return {kRuneError, 1};
  auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return {kRuneError, 1};
  r = (r << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < size; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (!isCont(b)) return {kRuneError, 1};
    // Each byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, size};
}

void appendRune(std::string& out, char32_t r) {
  // Replacing first keeps surrogates out of the three-byte branch; they come out as EF BF BD.
  if (!validRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool isPrint(char32_t r) { return r == ' ' || inRanges(kPrintRanges, r); }

bool isInvisible(char32_t r) { return inRanges(kFormatRanges, r); }

}  // namespace crate_warden::text::utf8
