// SPDX-License-Identifier: MIT
// The removal phase of cull: every hit of the search removed through lib/safefs, pinned by the
// identity the search recorded, its stopping inode flags lifted first.
#pragma once

#include <atomic>
#include <span>
#include <string>
#include <vector>

#include "errs/error.hpp"
#include "lib/logging/logger.hpp"
#include "lib/paths/fs_search.hpp"
#include "lib/text/text.hpp"
#include "lib/workers/workers.hpp"

namespace crate_warden::ops::cull {

/// Removes the hits (sorted by path) that a search under root found with the reference time
/// now and the age limit age, on the shared pool with at most sem's units of removals at once.
/// A hit whose modification time moved within age since the search is kept (logged at debug
/// level). A hit that vanished or was replaced is tried once more after all the others, pinned
/// afresh by its path and judged as what it is then (a regular file still older than age is
/// removed); a file that is still in place, unchanged, after that try failed is left and counted
/// in *left (what a customer changed again is skipped). Returns the logged errors in hit order; *removed
/// (when given) counts the files actually removed as they go, so that another thread can tell
/// how far a run got; *removedBytes (when given) receives their sizes as the search saw them;
/// *skipped (when given) the number of hits kept because they changed during the run (vanished,
/// moved, exchanged, replaced or written again; the left ones among them).
std::vector<Error> removeHits(std::span<const paths::FsSearchResult> hits, const std::string& root,
                              const text::Time& now, text::Duration age, workers::Semaphore& sem,
                              logging::Logger& log, std::atomic<uint64_t>* removed = nullptr,
                              uint64_t* removedBytes = nullptr, std::size_t* skipped = nullptr,
                              std::size_t* left = nullptr);

}  // namespace crate_warden::ops::cull
