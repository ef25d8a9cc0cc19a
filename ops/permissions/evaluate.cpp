// SPDX-License-Identifier: MIT
#include "ops/permissions/evaluate.hpp"

#include <algorithm>
#include <optional>

#include "lib/accounts/account_homes.hpp"
#include "lib/path_helpers/path_helpers.hpp"
#include "lib/paths/dir_walk.hpp"
#include "lib/paths/fs_search.hpp"
#include "lib/safefs/fd_budget.hpp"

namespace crate_warden::ops::permissions {
namespace {

// Flag reads of one task: enough paths to amortise the task, few enough to spread a large
// account over the pool.
constexpr std::size_t kReadBatch = 256;

// Reads the flag words of the records that need them, in batches on the pool. A record whose
// path vanished or was replaced since the walk is dropped; one whose flags cannot be read is
// dropped and its error collected.
void readAllFlags(PermsStore& store, const EvalContext& ctx) {
  workers::TaskGroup group;
  for (std::size_t start = 0; start < store.size(); start += kReadBatch) {
    group.run([&, start] {
      // The home root's parent, reopened by the batch, and what a flag read holds beneath it.
      safefs::FdUnits units(safefs::FdUnits::kPinnedActionOwnRoot);
      HomeRootParents parents;
      std::string path;
      for (std::size_t i = start; i < std::min(start + kReadBatch, store.size()); ++i) {
        PermsRecord& rec = store[i];
        if (!rec.has(PermsRecord::kNeedsFlagRead)) continue;
        PermsResult r = store.result(rec, path);
        auto cache = parents.of(*r.Root);
        std::optional<FlagRead> read;
        if (!cache) {
          // The home root's parent itself is gone or replaced: so are the paths below it.
          if (safefs::isGoneOrChanged(cache.error())) {
            ctx.log->Debug("ops.chkPathPermsAsync: File '{}' disappeared; ignoring.", r.Path);
          } else {
            ctx.errs->AddError(cache.error());
          }
        } else if (*cache != nullptr) {
          std::optional<workers::SemaphoreGuard> slot;
          if (ctx.semaphore) slot.emplace(*ctx.semaphore);
          auto got = readFlags(**cache, r, *ctx.log);
          if (!got) {
            ctx.errs->AddError(got.error());
          } else if (!got->gone) {
            read = *got;
          }
        }
        if (!read) {
          rec.bits |= PermsRecord::kDropped;
          continue;
        }
        finishWithFlags(r, read->word);
        if (!read->word && r.AddFlags != 0 && ctx.unenforced) ctx.unenforced->add(r.Id.dev, r.Root->path);
        PermsStore::setFlags(rec, r);
      }
    });
  }
  group.wait();
}

}  // namespace

void UnenforcedFlags::add(uint64_t dev, std::string_view homeRoot) {
  std::lock_guard lock(mu_);
  Filesystem& fs = byDev_[dev];
  if (fs.paths == 0 || homeRoot < fs.homeRoot) fs.homeRoot.assign(homeRoot);
  ++fs.paths;
}

std::vector<UnenforcedFlags::Filesystem> UnenforcedFlags::filesystems() const {
  std::vector<Filesystem> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [dev, fs] : byDev_) out.push_back(fs);
  }
  std::sort(out.begin(), out.end(),
            [](const Filesystem& a, const Filesystem& b) { return a.homeRoot < b.homeRoot; });
  return out;
}

namespace {

// What the walks of an account counted.
struct WalkCounts {
  uint64_t atTarget = 0, dirs = 0, files = 0, otherFiles = 0, misses = 0;
};

// The home root at root (canonical now) to walk, or nullopt (logged, or its error collected)
// when it is missing, was walked already (in seen) or is the whole tree.
std::optional<HomeRoot> homeRootToWalk(std::string root, std::vector<std::string>& seen,
                                       const std::string& name, const EvalContext& ctx) {
  logging::Logger& log = *ctx.log;
  if (!accounts::homeRootExists(root, "ops.evaluatePermsAsync", log)) return std::nullopt;
  // A chroot root such as "//" names "/" again: the same tree is examined once.
  if (std::find(seen.begin(), seen.end(), root) != seen.end()) return std::nullopt;
  seen.push_back(root);
  if (root == "/") {
    log.Warning("ops.evaluatePermsAsync: Path root '/' of user '{}' is the whole tree; skipping.", name);
    return std::nullopt;
  }
  log.Debug("ops.evaluatePermsAsync: Evaluated path root for user '{}': {}", name, root);
  auto made = HomeRoot::make(root);
  if (!made) {
    if (safefs::isGoneOrChanged(made.error())) {
      log.Debug("ops.evaluatePermsAsync: Path root '{}' does not exist; skipping.", root);
    } else {
      ctx.errs->AddError(made.error());
    }
    return std::nullopt;
  }
  return std::move(*made);
}

// Walks the home root at index homeIdx of store and keeps what is not at target.
//
// One walk yields both searches' hits: every directory, and every regular file whose base name
// matches the file pattern (judged as the search judges base names, so names that are not valid
// UTF-8 match as they do in any search). The misses are counted as the two searches would.
void walkHomeRoot(PermsStore& store, uint8_t homeIdx, const paths::FsSearchCriteria& byName,
                  const text::Time& evalStart, const EvalContext& ctx, WalkCounts& n) {
  logging::Logger& log = *ctx.log;
  const permsUser& user = store.user();
  paths::FsSearchCriteriaAsync c;
  c.Root = store.rootAt(homeIdx).path;
  c.TargetType = paths::modeDir;
  c.Age = ctx.minAge;
  c.AgeType = paths::TimeModified;
  c.OlderThan = true;
  c.Now = evalStart;
  c.Semaphore = ctx.semaphore;
  c.OnDone = [] {};
  // Results come by place: the store keeps its own tree of paths, and a deep chain's full paths
  // would add up to the square of its depth.
  c.OnMissAt = [&](const paths::FoundAt&, paths::FsSearchResult&&) { ++n.misses; };
  c.OnError = [&](const Error& e) { ctx.errs->AddError(e); };
  c.OnHitAt = [&](const paths::FoundAt& at, paths::FsSearchResult&& hit) {
    const bool isDir = (hit.Mode & paths::modeDir) != 0;
    if (!isDir && !paths::baseNameMatches(byName, at.name)) {
      ++n.otherFiles;
      return;
    }
    ++(isDir ? n.dirs : n.files);
    // The check names a path only to warn of one that is neither a directory nor a file.
    if (!isDir && (hit.Mode & paths::modeAnyExceptRegular) != 0) hit.Path = paths::PooledPath(fullPath(at));
    auto r = checkHit(hit, at.dir == nullptr, user, ctx.targets, evalStart, log);
    if (!r) return;
    if (!r->NeedsFlagRead && r->OK()) {
      ++n.atTarget;
      return;
    }
    ctx.errs->AddError(store.add(*r, at, homeIdx));
  };
  paths::SearchFsPathsAsync(std::move(c));
}

}  // namespace

AccountOutcome evaluatePermsAsync(const permsUser& user, const EvalContext& ctx) {
  logging::Logger& log = *ctx.log;
  const std::string& name = user.u.Username;
  AccountOutcome out;
  const text::Time evalStart = text::nowTime();
  log.Debug("ops.evaluatePermsAsync: Evaluating permissions for user '{}' homedir(s).", name);

  std::vector<std::string> candidates = accounts::homeRootsOf(ctx.chrootRoot, user.u.HomeDir);
  if (candidates.empty()) {
    log.Warning(
        "ops.evaluatePermsAsync: Home directory '{}' of user '{}' is empty or '/'; skipping the account.",
        user.u.HomeDir, name);
    return out;
  }

  paths::FsSearchCriteria byName;
  byName.BasePtrn = ctx.filePtrn;
  auto store = std::make_unique<PermsStore>(&user, &ctx.targets);
  WalkCounts n;
  std::vector<std::string> seen;
  for (std::string& root : candidates) {
    auto home = homeRootToWalk(std::move(root), seen, name, ctx);
    if (!home) continue;
    const uint8_t homeIdx = store->addRoot(std::move(*home));
    walkHomeRoot(*store, homeIdx, byName, evalStart, ctx, n);
  }
  log.Debug("ops.evaluatePermsAsync: Finished building path lists for user '{}'; {} matches, {} misses.",
            name, n.dirs + n.files, 2 * n.misses + n.dirs + n.files + 2 * n.otherFiles);

  store->sort();
  readAllFlags(*store, ctx);
  n.atTarget += store->keepMismatches();
  out.total = n.atTarget + store->size();
  if (store->size() > 0) out.store = std::move(store);
  log.Debug("ops.evaluatePermsAsync: Evaluated permissions for user '{}' homedir(s).", name);
  return out;
}

}  // namespace crate_warden::ops::permissions
