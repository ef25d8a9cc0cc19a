// SPDX-License-Identifier: MIT
// Reading a rendered text report in tests: its lines, the width of a line in characters, the
// line at a distance from a heading, a repeated piece to build a rule with, and the samples of
// a metrics file.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace crate_warden::test {

/// The lines of s, without their line feeds.
std::vector<std::string> lines(const std::string& s);

/// The number of characters in s, which is UTF-8 (a box-drawing character counts once).
std::size_t columns(std::string_view s);

/// The line `skip` lines after the first line equal to `after`; a test failure and "" when
/// there is none.
std::string lineAfter(const std::vector<std::string>& ls, std::string_view after, std::size_t skip = 1);

/// s repeated n times.
std::string repeat(std::string_view s, std::size_t n);

/// The samples of a metrics file in the Prometheus text format: `name{labels}` to value.
std::map<std::string, std::string> metricSamples(const std::string& text);

}  // namespace crate_warden::test
