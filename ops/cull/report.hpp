// SPDX-License-Identifier: MIT
// The cull report: a JSON document with the criteria of a run and the mode and four times of
// every file it matched. Written by code, byte for byte in the report's fixed layout (tab
// indentation, members in a fixed order, a null "pruned" when nothing matched).
#pragma once

#include <cstddef>
#include <span>

#include <optional>

#include <fmt/format.h>

#include "errs/error.hpp"
#include "lib/paths/fs_search.hpp"
#include "ops/report_file.hpp"

namespace crate_warden::ops::cull {

/// Hands the report of a run with criteria `matcher` that matched `removed` (sorted by path) to
/// write in pieces: the head, then the entries `entriesPerPiece` at a time, then the tail. The
/// entries are rendered on the shared pool a bounded number of pieces ahead of the writing, so
/// a report of a million files costs the memory of those pieces, never of the document. Fails
/// before handing over anything when the criteria lack the age or the reference time; after
/// that only a failed write ends it (its error is returned). kept (given by a run with
/// --keep-newest, and only then) is the number of old files that its guard kept: the summary
/// then carries it as "kept".
Result<void> renderCullReport(const ReportSink& write, const paths::FsSearchCriteria& matcher,
                              std::span<const paths::FsSearchResult> removed,
                              std::optional<uint64_t> kept = std::nullopt, std::size_t entriesPerPiece = 2048);

/// The same appended to out; on failure nothing is appended.
Result<void> renderCullReport(fmt::memory_buffer& out, const paths::FsSearchCriteria& matcher,
                              std::span<const paths::FsSearchResult> removed,
                              std::optional<uint64_t> kept = std::nullopt);

}  // namespace crate_warden::ops::cull
