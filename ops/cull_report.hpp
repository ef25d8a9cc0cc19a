// SPDX-License-Identifier: MIT
// The cull report: a JSON document with the criteria of a run and the mode and four times of
// every file it matched. Written by code, byte for byte in the report's fixed layout (tab
// indentation, members in a fixed order, a null "pruned" when nothing matched).
#pragma once

#include <span>

#include <fmt/format.h>

#include "errs/error.hpp"
#include "lib/paths/fs_search.hpp"

namespace crate_warden::ops {

/// Appends the report of a run with criteria `matcher` that matched `removed` (sorted by path)
/// to out. Fails, appending nothing, when the criteria lack the age or the reference time.
Result<void> renderCullReport(fmt::memory_buffer& out, const paths::FsSearchCriteria& matcher,
                              std::span<const paths::FsSearchResult> removed);

}  // namespace crate_warden::ops
