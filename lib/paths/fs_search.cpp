// SPDX-License-Identifier: MIT
// The entry of the search: the receivers' preconditions, the search's own copy of the criteria
// with its canonical root and fixed Now, then the walk.
#include "lib/paths/fs_search.hpp"

#include <cstdio>
#include <cstdlib>

#include "lib/paths/fs_walk.hpp"
#include "lib/paths/path_helpers.hpp"
#include "lib/workers/workers.hpp"

namespace crate_warden::paths {

void SearchFsPathsAsync(FsSearchCriteriaAsync c) {
  if (!c.OnError) {
    std::fprintf(stderr, "%s\n", ErrNilErrChan.text().c_str());
    std::abort();
  }
  if (!c.OnDone) {
    c.OnError(ErrNilWg);
    return;
  }
  if (!c.OnHit && !c.OnHitAt && !c.NoMatch) {
    c.OnError(ErrNilMatchChan);
    c.OnDone();
    return;
  }
  if (!c.OnMiss && !c.OnMissAt && !c.NoMismatch) {
    c.OnError(ErrNilMismatchChan);
    c.OnDone();
    return;
  }
  auto crit = std::make_shared<FsSearchCriteria>(static_cast<const FsSearchCriteria&>(c));
  if (auto r = RealPath(crit->Root); !r) {
    c.OnError(r.error());
    c.OnDone();
    return;
  }
  if (crit->Age && !crit->Now) crit->Now = text::nowTime();
  detail::walk(c, crit, c.Pool != nullptr ? *c.Pool : workers::Pool::shared());
  c.OnDone();
}

}  // namespace crate_warden::paths
