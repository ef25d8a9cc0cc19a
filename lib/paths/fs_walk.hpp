// SPDX-License-Identifier: MIT
// The walk of the filesystem search (see fs_walk.cpp for its design); not for callers of the
// search.
#pragma once

#include <memory>

#include "lib/paths/fs_search.hpp"

namespace crate_warden::paths::detail {

/// Walks the tree under crit->Root (already canonical, with Now fixed), judging every object
/// and handing the results to sink's receivers; errors go to sink.OnError, a walk error last.
/// Returns when everything has been delivered. Does not call OnDone.
void walk(FsSearchCriteriaAsync& sink, std::shared_ptr<const FsSearchCriteria> crit, workers::Pool& pool);

}  // namespace crate_warden::paths::detail
