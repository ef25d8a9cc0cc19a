// SPDX-License-Identifier: MIT
// The mismatch report of the permissions operation: a plain-text file listing every path that
// does not match its targets, as found (it is written before anything is fixed).
#pragma once

#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "errs/error.hpp"
#include "internal/options.hpp"
#include "ops/permissions/check_fix.hpp"

namespace crate_warden::ops::perms {

/// Renders the report of `total` examined paths, of which `mismatched` (sorted by path) do not
/// match, into out.
void renderPermsReport(fmt::memory_buffer& out, const internal::Perms& opts, uint64_t total,
                       std::span<const PermsResult* const> mismatched);

/// Writes the report to opts.ReportFile, which is canonicalised in place first. Nothing is
/// written when there is no result or no report path. Missing parents are created (0700 before
/// the file-creation mask); a new file gets 0600 before the mask, an existing one is truncated
/// and keeps its owner and mode.
Result<void> writePermsReport(internal::Perms& opts, uint64_t total,
                              std::span<const PermsResult* const> mismatched);

}  // namespace crate_warden::ops::perms
