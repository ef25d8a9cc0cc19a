// SPDX-License-Identifier: MIT
// Shortest round-trip float texts. std::to_chars finds the shortest digits; the layout
// (fixed point up to an exponent of 20, Go-style "+Inf") is ours.
#include <charconv>
#include <cmath>

#include "lib/text/text.hpp"

namespace crate_warden::text {
namespace {

struct Digits {
  bool neg = false;
  std::string digits;  // shortest significant digits, no leading zeros ("0" for zero)
  int exp = 0;         // decimal exponent of the first digit
};

Digits shortestDigits(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  Digits d;
  if (!s.empty() && s[0] == '-') {
    d.neg = true;
    s.remove_prefix(1);
  }
  auto e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  std::string_view es = s.substr(e + 1);
  bool eneg = es[0] == '-';
  es.remove_prefix(1);
  for (char c : es) d.exp = d.exp * 10 + (c - '0');
  if (eneg) d.exp = -d.exp;
  return d;
}

std::optional<std::string> nonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return std::nullopt;
}

std::string fixed(const Digits& d) {
  std::string out = d.neg ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exp - 1), '0');
    out += d.digits;
  } else if (d.exp + 1 >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exp + 1 - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.exp + 1));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.exp + 1));
  }
  return out;
}

}  // namespace

std::string formatFloat(double v) {
  if (auto s = nonFinite(v)) return *s;
  Digits d = shortestDigits(v);
  if (d.exp < -4 || d.exp >= 21) {
    // to_chars' scientific form is already "1e+21", "1.5e-07": sign, two exponent digits.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    return std::string(buf, res.ptr);
  }
  return fixed(d);
}

std::string formatFloatFixed(double v) {
  if (auto s = nonFinite(v)) return *s;
  return fixed(shortestDigits(v));
}

}  // namespace crate_warden::text
