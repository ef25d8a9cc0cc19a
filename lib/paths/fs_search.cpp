// SPDX-License-Identifier: MIT
// The entry of the search: the receivers' preconditions, the search's own copy of the criteria
// with its canonical root and fixed Now, then the walk.
#include "lib/paths/fs_search.hpp"

#include <cstdio>
#include <cstdlib>

#include "lib/paths/fs_walk.hpp"
#include "lib/path_helpers/path_helpers.hpp"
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
  // Copies only the criteria part of c; the receivers stay behind in c, which the walk gets as
  // well.
  auto crit = std::make_shared<FsSearchCriteria>(static_cast<const FsSearchCriteria&>(c));
  if (auto r = path_helpers::RealPath(crit->Root); !r) {
    c.OnError(r.error());
    c.OnDone();
    return;
  }
  // One instant serves the whole search, so every object's age is measured alike. Left unset,
  // judgeInto would fall back to a default text::Time. Without Age no time test runs.
  if (crit->Age && !crit->Now) crit->Now = text::nowTime();
  detail::walk(c, crit, c.Pool != nullptr ? *c.Pool : workers::Pool::shared());
  c.OnDone();
}

// TargetType stays 0 and NoFiles false, so only regular files can be hits. A null pattern accepts
// any base name.
FsSearchCriteria backupFiles(std::string root, std::shared_ptr<const RE2> pattern) {
  FsSearchCriteria c;
  c.Root = std::move(root);
  c.NoMismatch = true;
  c.BasePtrn = std::move(pattern);
  return c;
}

FsSearchCriteria backupFilesOlderThan(std::string root, std::shared_ptr<const RE2> pattern, text::Duration age,
                                      const text::Time& now) {
  FsSearchCriteria c = backupFiles(std::move(root), std::move(pattern));
  c.Age = age;
  // With the default TimeAny, one passing timestamp is enough: a file created long ago but
  // rewritten today would count as old through its birth time.
  c.AgeType = TimeModified;
  c.OlderThan = true;
  c.Now = now;
  return c;
}

FsSearchCriteria backupFilesNewerThan(std::string root, std::shared_ptr<const RE2> pattern, text::Duration age,
                                      const text::Time& now) {
  // Only the direction of the comparison changes. Both tests are strict, so a file modified
  // exactly age before now is selected by neither function.
  FsSearchCriteria c = backupFilesOlderThan(std::move(root), std::move(pattern), age, now);
  c.OlderThan = false;
  return c;
}

}  // namespace crate_warden::paths
