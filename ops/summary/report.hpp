// SPDX-License-Identifier: MIT
// The storage summary report: its data record, the size formatters of its unit tables and the
// box-drawn rendering. Rendering is pure: it writes into a buffer and touches nothing else.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "errs/error.hpp"
#include "lib/sysinfo/disk_usage.hpp"
#include "lib/text/text.hpp"

namespace crate_warden::ops::summary {

/// The unit suffixes of the report; the position is the power of 1024.
inline constexpr std::array<std::string_view, 5> summarySfxOrder = {"B", "KiB", "MiB", "GiB", "TiB"};

struct summaryData {
  sysinfo::DiskUsage Usage;  // the filesystem that holds the root
  uint64_t NumFiles = 0;     // regular files under the root
  uint64_t NumDirs = 0;      // directories under the root, the root included
  double AvgSize = 0;        // Usage.Used / NumFiles; 0 when there is no regular file
  uint64_t TotalSize = 0;    // the sizes of every object under the root, the root included
};

/// num in the unit sfx (one of summarySfxOrder, any letter case; anything else means bytes):
/// bytes print as the plain number ("123", "1234.5678"); a scaled value that is whole prints
/// with one decimal ("2.0"), any other is cut (not rounded) to the length of the plain number
/// ("0.97" for 1000 in KiB). Never an exponent, no thousands separators.
std::string sumFmtFloat(double num, std::string_view sfx);

/// sumFmtFloat on num converted to a double (values above 2^53 lose their low digits).
std::string sumFmtUint(uint64_t num, std::string_view sfx);

/// pct in fixed-point notation with precision decimals, rounded to nearest ("5.00", "100.00").
std::string sumFmtPct(double pct, unsigned precision);

/// One customer account's share of the tree, for summary-report --per-account.
struct accountUsage {
  std::string name;
  uint64_t files = 0;  // regular files (with --rstats: every object that is not a directory)
  uint64_t bytes = 0;  // the sizes of its objects, each byte counted once as the summary counts it
  /// The newest modification time of a regular file below its homes (with --rstats: the
  /// homes' recursive change time); absent when it has none.
  std::optional<text::Time> newest;
};

/// Renders the table of accounts (sorted by bytes, largest first, then by name) as the report's
/// boxes are drawn, with a total row; newestTitle heads the column of newest times ("Newest
/// file"). Ages are whole seconds before now.
void renderAccountTable(const std::vector<accountUsage>& accounts, std::string_view newestTitle,
                        const text::Time& now, fmt::memory_buffer& out);

/// Renders the report for d at the time now (its text form is the header's) into out. Fails,
/// leaving out partly written, only when a value does not fit its cell.
Result<void> renderSummary(const summaryData& d, const text::Time& now, fmt::memory_buffer& out);

}  // namespace crate_warden::ops::summary
