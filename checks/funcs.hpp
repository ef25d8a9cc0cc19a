// SPDX-License-Identifier: MIT
// Check results in the monitoring-plugin convention: one line "STATUS: message | perfdata"
// on standard output and the status as exit status.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks/funcs_metric.hpp"

namespace crate_warden::checks {

/// Status codes; any other value is written without a status word and used as exit status.
using exitStat = int;
inline constexpr exitStat StatOK = 0;
inline constexpr exitStat StatWarn = 1;
inline constexpr exitStat StatCrit = 2;
inline constexpr exitStat StatUnknown = 3;

/// Metrics of a result: absent (no performance data at all) or a list, which may be empty.
/// Null entries are allowed and skipped like metrics that render empty.
using Metrics = std::optional<std::vector<const Metric*>>;

/// The result line without its line feed: "WARN: message | 'a'=1;;;;".
std::string resultLine(exitStat status, std::string_view message, const Metrics& metrics = std::nullopt);

/// Flushes standard output, writes the result line and a line feed with one write, and ends
/// the process with status as exit status. Nothing of the caller runs afterwards (no
/// destructors, no armed clean-ups). A line that cannot be written (standard output closed,
/// full, a broken pipe) is reported with its cause by a diagnostic line on standard error; the
/// exit status is the same.
[[noreturn]] void Return(exitStat status, std::string_view message, const Metrics& metrics = std::nullopt);

}  // namespace crate_warden::checks
