// SPDX-License-Identifier: MIT
#include "tests/support/report_text.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace crate_warden::test {

// Helpers without shared state that take a rendered report or metrics file apart, so a test can
// compare single lines, widths and values.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::size_t columns(std::string_view s) {
  std::size_t n = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and add nothing: E2 94 80 counts 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string lineAfter(const std::vector<std::string>& ls, std::string_view after, std::size_t skip) {
  // A match fewer than skip lines from the end is not considered, so ls[i + skip] stays in range.
  for (std::size_t i = 0; i + skip < ls.size(); ++i)
    if (ls[i] == after) return ls[i + skip];
  ADD_FAILURE() << "no line " << after;
  return "";
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::map<std::string, std::string> metricSamples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The last space splits, so spaces inside label values stay in the key.
    auto sp = line.rfind(' ');
    out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

}  // namespace crate_warden::test
