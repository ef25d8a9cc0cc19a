// SPDX-License-Identifier: MIT
#include "ops/permissions/evaluate.hpp"

#include <algorithm>
#include <cstring>

#include <sys/stat.h>

#include "lib/paths/fs_judge.hpp"
#include "lib/paths/fs_search.hpp"
#include "lib/paths/path_helpers.hpp"

namespace crate_warden::ops::perms {
namespace {

// Flag reads of one task: enough paths to amortise the task, few enough to spread a large
// account over the pool.
constexpr std::size_t kReadBatch = 256;

// Whether the base name of a regular file's path matches the file pattern, judged by the
// search itself (so names that are not valid UTF-8 match as they do in any search), from
// metadata given here, which also stands for the timestamps: no system call. (Match would read
// the timestamps by path, which fails for a path longer than PATH_MAX, and the file would be
// silently taken for one that does not match.)
bool baseNameMatches(const paths::FsSearchCriteria& byName, std::string_view path) {
  struct statx st {};
  st.stx_mask = STATX_TYPE | STATX_MODE;
  st.stx_mode = S_IFREG;
  paths::FsSearchResult r;
  auto e = paths::detail::judgeInto(byName, path, &st, {AT_FDCWD, nullptr, true}, r);
  return !e && r.isHit();
}

std::string parentOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Reads the flag words of the results that need them, in batches on the pool. A result whose
// flags cannot be read is dropped (dropped[i] set) and its error collected.
void readAllFlags(std::deque<PermsResult>& results, std::vector<uint8_t>& dropped, const EvalContext& ctx) {
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < results.size(); ++i)
    if (results[i].NeedsFlagRead) todo.push_back(i);
  if (todo.empty()) return;
  workers::TaskGroup group;
  for (std::size_t start = 0; start < todo.size(); start += kReadBatch) {
    group.run([&, start] {
      std::optional<safefs::ParentCache> parents;
      const HomeRoot* root = nullptr;
      for (std::size_t k = start; k < std::min(start + kReadBatch, todo.size()); ++k) {
        PermsResult& r = results[todo[k]];
        if (r.Root != root) {
          parents.emplace(r.Root->parent);
          root = r.Root;
        }
        std::optional<workers::SemaphoreGuard> slot;
        if (ctx.semaphore) slot.emplace(*ctx.semaphore);
        auto word = readFlags(*parents, r, *ctx.log);
        if (!word) {
          ctx.errs->AddError(word.error());
          dropped[todo[k]] = 1;
          continue;
        }
        finishWithFlags(r, *word);
      }
    });
  }
  group.wait();
}

}  // namespace

std::string_view PathArena::add(std::string_view s) {
  if (s.empty()) return {};
  if (s.size() > cap_ - used_) {
    std::size_t n = std::max(kBlock, s.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(n));
    used_ = 0;
    cap_ = n;
  }
  char* p = blocks_.back().get() + used_;
  std::memcpy(p, s.data(), s.size());
  used_ += s.size();
  return {p, s.size()};
}

std::vector<std::string> homeRootsOf(const std::string& chrootRoot, const std::string& homeDir) {
  std::vector<std::string> roots;
  const std::string home = paths::cleanPath(homeDir);
  if (homeDir.empty() || home == "/" || home == ".") return roots;
  std::vector<std::string> bases;
  if (chrootRoot == "/") {
    bases = {"/"};
  } else {
    bases = {chrootRoot, "/"};
  }
  for (const auto& base : bases) {
    std::string root = paths::cleanPath(base + "/" + homeDir);
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(std::move(root));
  }
  return roots;
}

AccountOutcome evaluatePermsAsync(const permsUser& user, const EvalContext& ctx) {
  logging::Logger& log = *ctx.log;
  const std::string& name = user.u.Username;
  AccountOutcome out;
  const text::Time evalStart = text::nowTime();
  log.Debug("ops.evaluatePermsAsync: Evaluating permissions for user '{}' homedir(s).", name);

  std::vector<std::string> candidates = homeRootsOf(ctx.chrootRoot, user.u.HomeDir);
  if (candidates.empty()) {
    log.Warning(
        "ops.evaluatePermsAsync: Home directory '{}' of user '{}' is empty or '/'; skipping the account.",
        user.u.HomeDir, name);
    return out;
  }

  auto byName = std::make_shared<paths::FsSearchCriteria>();
  byName->BasePtrn = ctx.filePtrn;
  std::deque<PermsResult> kept;
  uint64_t atTarget = 0, dirs = 0, files = 0, otherFiles = 0, walkMisses = 0;
  std::vector<std::string> seen;
  for (std::string root : candidates) {
    auto exists = paths::RealPathExists(root);
    if (!exists) {
      log.Warning("ops.evaluatePermsAsync: Received error checking path existence for '{}': {}", root,
                  exists.error().text());
      continue;
    }
    if (!*exists) {
      log.Debug("ops.evaluatePermsAsync: Path root '{}' does not exist; skipping.", root);
      continue;
    }
    // A chroot root such as "//" names "/" again: the same tree is examined once.
    if (std::find(seen.begin(), seen.end(), root) != seen.end()) continue;
    seen.push_back(root);
    if (root == "/") {
      log.Warning("ops.evaluatePermsAsync: Path root '/' of user '{}' is the whole tree; skipping.", name);
      continue;
    }
    log.Debug("ops.evaluatePermsAsync: Evaluated path root for user '{}': {}", name, root);
    auto parent = safefs::Root::open(parentOf(root));
    if (!parent) {
      ctx.errs->AddError(parent.error());
      continue;
    }
    out.roots.push_back(std::make_unique<HomeRoot>(HomeRoot{root, std::move(*parent)}));
    const HomeRoot* home = out.roots.back().get();

    // One walk yields both searches' hits: every directory, and every regular file whose base
    // name matches the file pattern. The misses are counted as the two searches would.
    paths::FsSearchCriteriaAsync c;
    c.Root = root;
    c.TargetType = paths::modeDir;
    c.Age = ctx.minAge;
    c.AgeType = paths::TimeModified;
    c.OlderThan = true;
    c.Now = evalStart;
    c.Semaphore = ctx.semaphore;
    c.OnDone = [] {};
    c.OnMiss = [&](paths::FsSearchResult&&) { ++walkMisses; };
    c.OnError = [&](const Error& e) { ctx.errs->AddError(e); };
    c.OnHit = [&](paths::FsSearchResult&& hit) {
      std::string_view path = hit.Path;
      const bool isDir = (hit.Mode & paths::modeDir) != 0;
      if (!isDir && !baseNameMatches(*byName, path)) {
        ++otherFiles;
        return;
      }
      ++(isDir ? dirs : files);
      auto r = checkHit(hit, path == home->path, user, ctx.targets, evalStart, log);
      if (!r) return;
      if (!r->NeedsFlagRead && r->OK()) {
        ++atTarget;
        return;
      }
      r->Path = out.paths.add(path);
      r->Root = home;
      kept.push_back(*r);
    };
    paths::SearchFsPathsAsync(std::move(c));
  }
  log.Debug("ops.evaluatePermsAsync: Finished building path lists for user '{}'; {} matches, {} misses.",
            name, dirs + files, 2 * walkMisses + dirs + files + 2 * otherFiles);

  std::sort(kept.begin(), kept.end(),
            [](const PermsResult& a, const PermsResult& b) { return a.Path < b.Path; });
  std::vector<uint8_t> dropped(kept.size(), 0);
  readAllFlags(kept, dropped, ctx);
  std::size_t keep = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (dropped[i]) continue;
    if (kept[i].OK()) {
      ++atTarget;
      continue;
    }
    if (keep != i) kept[keep] = kept[i];
    ++keep;
  }
  kept.resize(keep);
  kept.shrink_to_fit();
  out.total = atTarget + kept.size();
  out.mismatched = std::move(kept);
  log.Debug("ops.evaluatePermsAsync: Evaluated permissions for user '{}' homedir(s).", name);
  return out;
}

}  // namespace crate_warden::ops::perms
