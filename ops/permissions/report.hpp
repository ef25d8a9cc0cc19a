// SPDX-License-Identifier: MIT
// The mismatch report of the permissions operation: a plain-text file listing every path that
// does not match its targets, as found (it is written before anything is fixed).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "errs/error.hpp"
#include "internal/options.hpp"
#include "ops/permissions/check_fix.hpp"

namespace crate_warden::ops::permissions {

/// The mismatching results of a run in path order, produced one at a time: a run may have a
/// million of them, kept in compact records rather than as full results.
struct MismatchList {
  using Visitor = std::function<bool(const PermsResult&)>;  // false stops the walk
  uint64_t size = 0;
  /// Hands every result to visit, in order; false when visit stopped it.
  std::function<bool(const Visitor& visit)> forEach;

  /// A list of results held elsewhere.
  static MismatchList of(std::span<const PermsResult* const> results);
};

/// Renders the report of `total` examined paths, of which those of mismatched do not match,
/// handing it to write in pieces of about 256 KiB (a million mismatches make a report of a
/// few hundred megabytes, which is not held in memory whole). The first failed write ends it.
Result<void> renderPermsReport(const std::function<Result<void>(std::string_view)>& write,
                               const internal::Perms& opts, uint64_t total, const MismatchList& mismatched);
/// The same into out.
void renderPermsReport(fmt::memory_buffer& out, const internal::Perms& opts, uint64_t total,
                       const MismatchList& mismatched);
inline void renderPermsReport(fmt::memory_buffer& out, const internal::Perms& opts, uint64_t total,
                              std::span<const PermsResult* const> mismatched) {
  renderPermsReport(out, opts, total, MismatchList::of(mismatched));
}

/// Writes the report to opts.ReportFile through the report writer (ops/report_file.hpp),
/// streamed as it is rendered; opts.ReportFile is canonicalised in place first. Nothing is
/// written when there is no result or no report path. Missing parents are created (0700 before
/// the file-creation mask); a new file gets 0600 before the mask, while an existing regular
/// file is replaced by one with its owner and mode.
Result<void> writePermsReport(internal::Perms& opts, uint64_t total, const MismatchList& mismatched);
inline Result<void> writePermsReport(internal::Perms& opts, uint64_t total,
                                     std::span<const PermsResult* const> mismatched) {
  return writePermsReport(opts, total, MismatchList::of(mismatched));
}

}  // namespace crate_warden::ops::permissions
