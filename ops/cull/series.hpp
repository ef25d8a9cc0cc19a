// SPDX-License-Identifier: MIT
// The guard of cull --keep-newest: the matching files of one directory are one series (one
// database of one customer), and a series keeps its newest files whatever their age.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "errs/error.hpp"
#include "lib/paths/fs_search.hpp"
#include "lib/workers/workers.hpp"

namespace crate_warden::ops::cull {

/// What one walk found under the guard.
struct SeriesOutcome {
  /// The files a run removes, sorted by path (only when asked for the list).
  std::vector<paths::FsSearchResult> removable;
  uint64_t removableFiles = 0, removableBytes = 0;
  /// Files older than the age that the guard keeps, and the directories that hold them.
  uint64_t keptFiles = 0, keptDirs = 0;
  std::vector<Error> errors;
};

/// Walks old's root once, reading the matching names that old's search reads (no more), and
/// judges each directory's matching files together: a file that old matches is removable only
/// when at least keepNewest matching files of its own directory are newer than it, by
/// modification time, a tie going to the greater name (so the rule does not depend on the
/// order of the walk). old must carry its age and reference time; keepNewest is at least 1.
/// With list false only the counts are kept (no path is built). *hitsSoFar (when given) counts
/// the matching files as the walk finds them.
SeriesOutcome searchSeries(const paths::FsSearchCriteria& old, uint64_t keepNewest, bool list,
                           workers::Semaphore& sem, std::atomic<uint64_t>* hitsSoFar = nullptr);

}  // namespace crate_warden::ops::cull
