// SPDX-License-Identifier: MIT
// The cull report: a JSON document with the criteria of a run and the mode and four times of
// every file it matched. Written by code, byte for byte in the report's fixed layout (tab
// indentation, members in a fixed order, a null "pruned" when nothing matched).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "errs/error.hpp"
#include "lib/paths/fs_search.hpp"

namespace crate_warden::ops {

/// Appends the report of a run with criteria `matcher` that matched `removed` (sorted by path)
/// to out. Fails, appending nothing, when the criteria lack the age or the reference time.
Result<void> renderCullReport(fmt::memory_buffer& out, const paths::FsSearchCriteria& matcher,
                              std::span<const paths::FsSearchResult> removed);

/// The same document as consecutive pieces, the entries rendered on the shared pool
/// `entriesPerPiece` at a time: a report of a million files is written piece by piece, never
/// copied into one buffer.
Result<std::vector<fmt::memory_buffer>> renderCullReportPieces(const paths::FsSearchCriteria& matcher,
                                                               std::span<const paths::FsSearchResult> removed,
                                                               std::size_t entriesPerPiece = 4096);

}  // namespace crate_warden::ops
