// SPDX-License-Identifier: MIT
// Integer and floating-point option values, read like Go's strconv.ParseUint(s, 0, n) and
// strconv.ParseFloat(s, 64), with their error texts.
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <locale.h>

#include "lib/text/text.hpp"

namespace crate_warden::text {
namespace {

char lower(char c) { return static_cast<char>(c | 0x20); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error syntaxError(std::string_view fn, std::string_view s) {
  return Error("strconv." + std::string(fn) + ": parsing " + quoteLiteral(s) + ": invalid syntax");
}
Error rangeError(std::string_view fn, std::string_view s) {
  return Error("strconv." + std::string(fn) + ": parsing " + quoteLiteral(s) + ": value out of range");
}

// Underscores may stand only between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (isDigit(s[i]) || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Length of the longest common prefix of s and word, ignoring ASCII case.
std::size_t commonPrefixIgnoreCase(std::string_view s, std::string_view word) {
  std::size_t n = 0;
  while (n < s.size() && n < word.size() && lower(s[n]) == word[n]) ++n;
  return n;
}

// "inf", "infinity" (either with a sign) and "nan", in any letter case.
std::optional<double> special(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double sign = 1;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
  } else if (lower(s[0]) == 'n') {
    if (s.size() == 3 && commonPrefixIgnoreCase(s, "nan") == 3) return std::nan("");
    return std::nullopt;
  }
  std::size_t n = commonPrefixIgnoreCase(s, "infinity");
  if ((n == 3 && s.size() == 3) || (n == 8 && s.size() == 8)) return sign * HUGE_VAL;
  return std::nullopt;
}

// Checks the decimal or hexadecimal float syntax and returns the text without underscores,
// or nothing when the syntax is wrong.
std::optional<std::string> floatSyntax(std::string_view s) {
  std::string clean;
  std::size_t i = 0;
  bool underscores = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
  int base = 10;
  char expChar = 'e';
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    base = 16;
    expChar = 'p';
    clean += "0x";
    i += 2;
  }
  bool sawDot = false, sawDigits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawDot) break;
      sawDot = true;
    } else if (isDigit(c) || (base == 16 && lower(c) >= 'a' && lower(c) <= 'f')) {
      sawDigits = true;
    } else {
      break;
    }
    clean.push_back(c);
  }
  if (!sawDigits) return std::nullopt;
  bool sawExp = false;
  if (i < s.size() && lower(s[i]) == expChar) {
    clean.push_back(expChar);
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
    bool expDigits = false;
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      expDigits = true;
      clean.push_back(s[i]);
    }
    if (!expDigits) return std::nullopt;
    sawExp = true;
  }
  if (base == 16 && !sawExp) return std::nullopt;  // a hex mantissa needs its p exponent
  if (i != s.size()) return std::nullopt;
  if (underscores && !underscoreOK(s)) return std::nullopt;
  return clean;
}

// strtod with the decimal point of the C locale, whatever locale the process runs in.
double strtodC(const std::string& s, int& err) {
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  errno = 0;
  double v = strtod_l(s.c_str(), nullptr, cLocale);
  err = errno;
  return v;
}

}  // namespace

Result<uint64_t> parseUint(std::string_view s, int bitSize) {
  constexpr std::string_view fn = "ParseUint";
  if (s.empty()) return fail(syntaxError(fn, s));
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (bitSize <= 0 || bitSize > 64) bitSize = 64;
  const uint64_t cutoff = UINT64_MAX / base + 1;
  const uint64_t maxVal = bitSize == 64 ? UINT64_MAX : (uint64_t{1} << bitSize) - 1;

  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (isDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return fail(syntaxError(fn, s0));
    }
    if (d >= base) return fail(syntaxError(fn, s0));
    if (n >= cutoff) return fail(rangeError(fn, s0));
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n || n1 > maxVal) return fail(rangeError(fn, s0));
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) return fail(syntaxError(fn, s0));
  return n;
}

Result<double> parseFloat(std::string_view s) {
  constexpr std::string_view fn = "ParseFloat";
  if (auto v = special(s)) return *v;
  auto clean = floatSyntax(s);
  if (!clean) return fail(syntaxError(fn, s));
  int err = 0;
  double v = strtodC(*clean, err);
  // Too small to represent reads as zero or a subnormal without error; only a magnitude
  // beyond the largest double is out of range.
  if (err == ERANGE && std::isinf(v)) return fail(rangeError(fn, s));
  return v;
}

std::string formatOctal(uint64_t v) {
  char buf[24];
  std::size_t w = sizeof buf;
  do {
    buf[--w] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  } while (v != 0);
  return "0o" + std::string(buf + w, sizeof buf - w);
}

}  // namespace crate_warden::text
