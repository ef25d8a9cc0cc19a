// SPDX-License-Identifier: MIT
#include "ops/permissions/permissions.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/validate.hpp"
#include "lib/multierr/multierr.hpp"
#include "lib/path_helpers/path_helpers.hpp"
#include "lib/paths/name_pattern.hpp"
#include "lib/safefs/fd_budget.hpp"
#include "lib/safefs/safefs.hpp"
#include "lib/sysinfo/procfs.hpp"
#include "lib/sysinfo/users.hpp"
#include "lib/text/text.hpp"
#include "lib/workers/workers.hpp"
#include "ops/permissions/check_fix.hpp"
#include "ops/permissions/evaluate.hpp"
#include "ops/permissions/report.hpp"
#include "ops/progress.hpp"
#include "run/deadline.hpp"
#include "run/figures.hpp"
#include "run/funcs.hpp"

namespace crate_warden::ops::permissions {
namespace {

using permissions::PermsRecord;
using permissions::PermsResult;
using permissions::PermsStore;

// Fixes of one task, handled in path order so that a directory's entries share one resolved
// parent.
constexpr std::size_t kFixBatch = 256;

// Visits the records of every store in the order of their full paths (a merge of the stores'
// sorted lists; equal paths in store order); false when visit stopped it.
bool forEachInPathOrder(const std::vector<const PermsStore*>& stores,
                        const std::function<bool(const PermsStore&, std::size_t)>& visit) {
  if (stores.size() == 1) {
    for (std::size_t i = 0; i < stores[0]->size(); ++i)
      if (!visit(*stores[0], i)) return false;
    return true;
  }
  using Cursor = std::pair<std::size_t, std::size_t>;  // store, record
  auto after = [&](const Cursor& a, const Cursor& b) {
    const int c = stores[a.first]->compare((*stores[a.first])[a.second], *stores[b.first],
                                           (*stores[b.first])[b.second]);
    return c != 0 ? c > 0 : a.first > b.first;
  };
  std::priority_queue<Cursor, std::vector<Cursor>, decltype(after)> heads(after);
  for (std::size_t s = 0; s < stores.size(); ++s)
    if (stores[s]->size() > 0) heads.emplace(s, 0);
  while (!heads.empty()) {
    auto [s, i] = heads.top();
    heads.pop();
    if (!visit(*stores[s], i)) return false;
    if (i + 1 < stores[s]->size()) heads.emplace(s, i + 1);
  }
  return true;
}

// How often the second try pins a path that is still in place but missed its pin.
constexpr int kSecondTries = 3;

// What the fixes of a run left undone without an error.
struct FixLeftovers {
  permissions::UnenforcedFlags unkept;  // owner or mode set and not kept, per filesystem
  std::size_t left = 0;           // unchanged, and still not pinned when tried once more
};

// Fixes every record on the pool; the errors come back in path order. *handled counts the
// records dealt with so far (fixed, failed or gone), *fixed those without an error. A record
// whose path changed under its fix (on storage that renumbers its inodes, or while a customer
// re-uploads) is evaluated again after all the others, pinned afresh by its path, and fixed as
// what it is then; what changes again is counted in out.left.
std::vector<Error> fixAll(const std::vector<const PermsStore*>& stores, workers::Semaphore& sem,
                          bool hardlinksProtected, logging::Logger& log, std::atomic<std::size_t>& handled,
                          std::atomic<uint64_t>& fixed, FixLeftovers& out) {
  struct Failed {
    std::size_t store, record;
    Error error;
  };
  std::vector<Failed> failed;
  std::vector<std::pair<std::size_t, std::size_t>> retries;
  std::mutex failedMu;
  workers::TaskGroup group;
  for (std::size_t s = 0; s < stores.size(); ++s) {
    const PermsStore& store = *stores[s];
    for (std::size_t start = 0; start < store.size(); start += kFixBatch) {
      group.run([&, s, start] {
        // Descriptors held at once: the home root's parent, the resolved parent, a piece of a
        // long path, the pinned object and its readable form.
        safefs::FdUnits units(5);
        // Counted before the deadline is looked at: its end waits for the fix under way, which
        // puts back the flags it lifted.
        run::InFlight action;
        permissions::HomeRootParents parents;
        std::string path;
        for (std::size_t i = start; i < std::min(start + kFixBatch, store.size()); ++i) {
          if (action.refused()) break;  // no fix starts after the deadline
          const PermsResult r = store.result(store[i], path);
          auto cache = parents.of(*r.Root);
          std::optional<Error> e;
          if (!cache) {
            // The home root's parent itself is gone or replaced: so are the paths below it.
            if (safefs::isGoneOrChanged(cache.error())) {
              log.Debug("ops.fixPermsAsync: File '{}' disappeared; ignoring.", r.Path);
            } else {
              log.Err("ops.fixPermsAsync: Received error fixing '{}': {}", r.Path, cache.error().text());
              e = cache.error();
            }
          } else if (*cache != nullptr) {
            workers::SemaphoreGuard slot(sem);
            permissions::FixNote note;
            e = permissions::fixPerms(r, **cache, hardlinksProtected, log, &note);
            if (note.skipped) {
              std::lock_guard lock(failedMu);
              retries.emplace_back(s, i);
            }
            if (note.unkept) out.unkept.add(r.Id.dev, r.Root->path);
          }
          if (e) {
            std::lock_guard lock(failedMu);
            failed.push_back({s, i, std::move(*e)});
          } else {
            fixed.fetch_add(1, std::memory_order_relaxed);
          }
          handled.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
  }
  group.wait();
  // The second try: few paths, in path order, on this thread.
  std::sort(retries.begin(), retries.end());
  {
    safefs::FdUnits units(5);
    run::InFlight action;
    permissions::HomeRootParents parents;
    std::string path;
    for (auto [s, i] : retries) {
      if (action.refused()) break;
      const PermsStore& store = *stores[s];
      const PermsResult was = store.result(store[i], path);
      auto cache = parents.of(*was.Root);
      if (!cache || *cache == nullptr) continue;  // the home root's parent is gone: so is the path
      workers::SemaphoreGuard slot(sem);
      std::optional<Error> e;
      bool stayed = false;
      // A customer who replaced or removed it again made it another object, for the next run;
      // the same object still in place is one that this run should have fixed. One who keeps
      // moving its folders about can make it miss its pin and be back in place by the look
      // after, so it counts as left only when that happens kSecondTries times in a row.
      for (int attempt = 0; attempt < kSecondTries; ++attempt) {
        auto now = permissions::evaluateAfresh(was, store.user(), store.targets(), **cache, log);
        if (!now) {
          e = now.error();
          break;
        }
        if (!*now || (*now)->OK()) break;
        permissions::FixNote note;
        e = permissions::fixPerms(**now, **cache, hardlinksProtected, log, &note);
        if (note.unkept) out.unkept.add(was.Id.dev, was.Root->path);
        stayed = note.skipped && permissions::stillThere(**now, **cache);
        if (!stayed) break;
      }
      if (stayed) {
        ++out.left;
        log.Debug("ops.fixPermsAsync: File '{}' could not be pinned when tried once more; leaving it.",
                  text::shortPath(was.Path));
      }
      if (e) failed.push_back({s, i, std::move(*e)});
    }
  }
  std::sort(failed.begin(), failed.end(), [&](const Failed& a, const Failed& b) {
    const int c = stores[a.store]->compare((*stores[a.store])[a.record], *stores[b.store],
                                           (*stores[b.store])[b.record]);
    if (c != 0) return c < 0;
    return std::pair(a.store, a.record) < std::pair(b.store, b.record);
  });
  std::vector<Error> errs;
  errs.reserve(failed.size());
  for (auto& f : failed) errs.push_back(std::move(f.error));
  return errs;
}

}  // namespace

Result<void> Permissions(const std::string& chrootRoot, internal::Perms& opts, logging::Logger& log,
                         const PermsSystem& sys) {
  log.Debug("ops.Permissions: Starting permissions check/enforcement.");
  if (auto valid = internal::Validate(opts); !valid) {
    log.Err("ops.Permissions: Received error validating arguments: {}", valid.error().text());
    return fail(valid.error());
  }
  if (opts.Check) opts.DryRun = true;
  workers::Semaphore sem(opts.Workers);  // 0 units: no bound

  auto usrCompiled = paths::compileNamePattern(opts.UsrPtrn);
  if (!usrCompiled) {
    log.Err("ops.Permissions: Received error compiling regex '{}': {}", opts.UsrPtrn,
            usrCompiled.error().text());
    return fail(usrCompiled.error());
  }
  const RE2& usrPtrn = **usrCompiled;
  auto fileCompiled = paths::compileNamePattern(opts.FilePtrn);
  if (!fileCompiled) {
    log.Err("ops.Permissions: Received error compiling regex '{}': {}", opts.FilePtrn,
            fileCompiled.error().text());
    return fail(fileCompiled.error());
  }
  std::shared_ptr<const RE2> filePtrn = std::move(*fileCompiled);

  permissions::EvalContext ctx;
  ctx.targets = permissions::targetsOf(opts);
  if (opts.SharedGrp) {
    auto gid = sysinfo::lookupGroupId(*opts.SharedGrp);
    if (!gid) {
      log.Err("ops.Permissions: Received error looking up group '{}': {}", *opts.SharedGrp,
              gid.error().text());
      return fail(gid.error());
    }
    ctx.targets.sharedGid = *gid;
  }

  run::setPhase(fmt::format("checking the accounts' trees under '{}'", chrootRoot));
  // The chroot tree holds the accounts' backups: when it is missing (an unmounted volume), the
  // homes outside it alone would be checked and the run would look complete.
  if (auto root = path_helpers::RequireRoot(chrootRoot); !root) {
    log.Err("ops.Permissions: Received error reading chroot root '{}': {}", chrootRoot, root.error().text());
    return fail(root.error());
  }

  auto users = accounts::permsGetUsers(usrPtrn, sys.shadowPath, sys.lookupUser);
  if (users.err) {
    log.Err("ops.Permissions: Received error getting usernames: {}", users.err->text());
    return fail(*users.err);
  }

  // A check that checks nothing must not say OK: a mistyped pattern would keep it green.
  if (opts.Check && users.users.empty()) run::ReturnNoAccount(opts.UsrPtrn);

  multierr::MultiError errs;
  ctx.chrootRoot = chrootRoot;
  ctx.filePtrn = filePtrn;
  ctx.minAge = opts.MinAge;
  ctx.log = &log;
  ctx.errs = &errs;
  ctx.semaphore = &sem;
  permissions::UnenforcedFlags unenforced;
  ctx.unenforced = &unenforced;

  OpProgress progress("fixed");
  std::vector<const permissions::permsUser*> accounts;
  for (const auto& [name, u] : users.users) accounts.push_back(&u);
  std::vector<permissions::AccountOutcome> outcomes(accounts.size());
  // How far a run got that reaches its deadline, said from the watchdog's thread.
  std::atomic<std::size_t> checked{0}, handled{0}, toFix{0};
  // The fixes that the storage held at the deadline finish all their steps when it answers
  // again (the caller has had its answer): the log and the metrics file say how many.
  std::atomic<std::size_t> handledAtDeadline{0};
  run::DeadlineHook atDeadline(
      [&log, &checked, &handled, &handledAtDeadline, &toFix, &progress, accountCount = accounts.size()] {
        handledAtDeadline = handled.load();
        log.Info(
            "ops.Permissions: Checked {} of {} accounts and handled {} of {} mismatches before the deadline.",
            checked.load(), accountCount, handledAtDeadline.load(), toFix.load());
        if (handledAtDeadline.load() > 0) {
          run::recordFigure("fixed_paths",
                            "Mismatched paths this run handled without an error (fixed, or gone before the fix).",
                            uint64_t{progress.done.load()});
        }
      });
  run::LateHook afterDeadline([&log, &handled, &handledAtDeadline, &toFix, &progress] {
    const std::size_t now = handled.load();
    if (now == handledAtDeadline.load()) return false;
    log.Info("ops.Permissions: {} fixes in flight at the deadline completed afterwards: handled {} of {} "
             "mismatches in all.",
             now - handledAtDeadline.load(), now, toFix.load());
    run::recordFigure("fixed_paths",
                      "Mismatched paths this run handled without an error (fixed, or gone before the fix).",
                      uint64_t{progress.done.load()});
    return true;
  });
  // Each account's walk holds its home root open for the whole walk, and spreads over the pool
  // itself.
  safefs::forEachHoldingOne(accounts.size(), [&](std::size_t i) {
    outcomes[i] = permissions::evaluatePermsAsync(*accounts[i], ctx);
    if (outcomes[i].store) progress.hits.fetch_add(outcomes[i].store->size(), std::memory_order_relaxed);
    checked.fetch_add(1, std::memory_order_relaxed);
  });

  // The age rules ask for flags that a filesystem without inode flags cannot keep: say so once
  // per filesystem, not once per path, and leave the rest of the run as it is.
  std::optional<uint64_t> unenforcedPaths;
  if (ctx.targets.immutAge || ctx.targets.immutAgeDir || ctx.targets.appendAgeDir) {
    unenforcedPaths = 0;
    for (const auto& fs : unenforced.filesystems()) {
      log.Warning(
          "ops.Permissions: The filesystem of '{}' keeps no inode flags: the immutable and append-only "
          "targets of {} paths on it are not enforced.",
          fs.homeRoot, fs.paths);
      *unenforcedPaths += fs.paths;
    }
  }

  uint64_t total = 0, m = 0;
  std::vector<const PermsStore*> stores;
  for (const auto& o : outcomes) {
    total += o.total;
    if (o.store) {
      stores.push_back(o.store.get());
      m += o.store->size();
    }
  }
  toFix = m;
  permissions::MismatchList mismatched{m, [&](const permissions::MismatchList::Visitor& visit) {
                                   std::string path;
                                   return forEachInPathOrder(stores,
                                                             [&](const PermsStore& store, std::size_t i) {
                                                               return visit(store.result(store[i], path));
                                                             });
                                 }};

  if (run::stopped()) run::awaitEnd();  // no report is written after the deadline
  run::setPhase(fmt::format("writing the report '{}'", opts.ReportFile));
  if (auto written = permissions::writePermsReport(opts, total, mismatched); !written) {
    log.Err("ops.Permissions: Received error writing permissions report: {}", written.error().text());
    return fail(written.error());
  }

  run::recordFigure("paths", "Paths this run examined.", total);
  run::recordFigure("mismatched_paths", "Examined paths whose owner, mode or flags were not the targets.", m);
  if (unenforcedPaths) {
    run::recordFigure("flag_targets_unenforced_paths",
                      "Paths whose immutable or append-only target is not enforced: their filesystem keeps "
                      "no inode flags.",
                      *unenforcedPaths);
  }
  if (!opts.DryRun) {
    const bool hardlinksProtected = sysinfo::protectedHardlinks(sys.protectedHardlinksPath);
    run::setPhase(fmt::format("fixing {} mismatches under '{}'", m, chrootRoot));
    FixLeftovers leftovers;
    const std::vector<Error> fixErrors =
        fixAll(stores, sem, hardlinksProtected, log, handled, progress.done, leftovers);
    if (run::stopped()) run::awaitEnd();  // the deadline's end writes the line
    // Owners and modes that a filesystem accepts and does not keep: said once per filesystem.
    uint64_t unkeptPaths = 0;
    const auto unkeptOn = leftovers.unkept.filesystems();
    for (const auto& fs : unkeptOn) {
      log.Warning(
          "ops.Permissions: The filesystem of '{}' does not keep owners or modes: chown or chmod of {} paths on "
          "it succeeded and changed nothing.",
          fs.homeRoot, fs.paths);
      unkeptPaths += fs.paths;
    }
    if (leftovers.left > 0)
      log.Warning(
          "ops.Permissions: Left {} mismatched paths under '{}' as they were: they could not be pinned, also "
          "when tried once more.",
          leftovers.left, chrootRoot);
    const uint64_t notFixed = std::min<uint64_t>(m, fixErrors.size() + unkeptPaths + leftovers.left);
    run::recordFigure("fixed_paths",
                      "Mismatched paths this run handled without an error (fixed, or gone before the fix).",
                      uint64_t{m - notFixed});
    run::recordFigure("owner_mode_targets_unenforced_paths",
                      "Paths whose owner, group or mode target is not enforced: their filesystem accepted the "
                      "change and kept nothing of it.",
                      unkeptPaths);
    run::recordFigure("left_changed_paths",
                      "Mismatched paths this run left as they were: unchanged, they could not be pinned, also when "
                      "tried once more.",
                      uint64_t{leftovers.left});
    for (auto& e : fixErrors) errs.AddError(e);
    if (!errs.IsEmpty()) {
      log.Err("ops.Permissions: Received error(s) fixing permission/access inconsistencies: {}",
              errs.Error());
      return fail(errs.toError());
    }
    // Paths that the run should have fixed are still mismatched: the run is not a success,
    // though nothing failed.
    if (!unkeptOn.empty()) {
      run::Return(run::StatWarn,
                  fmt::format("The filesystem of '{}' does not keep owners or modes: {} paths stay mismatched{}.",
                              run::resultText(unkeptOn.front().homeRoot), unkeptPaths,
                              unkeptOn.size() > 1 ? fmt::format(" (on {} filesystems)", unkeptOn.size()) : ""));
    }
    if (leftovers.left > 0) {
      run::Return(run::StatWarn,
                  fmt::format("Fixed {} of {} mismatched paths; {} could not be pinned, also when tried once "
                              "more, and are left for the next run.",
                              m - notFixed, m, leftovers.left));
    }
  } else if (!errs.IsEmpty()) {
    // A check or dry run that met errors did not see every path: its counts would hide them.
    log.Err("ops.Permissions: Received error(s) checking permission/access inconsistencies: {}",
            errs.Error());
    return fail(errs.toError());
  }

  if (opts.Check) {
    const std::string report = run::resultText(opts.ReportFile);
    const run::Metric mismatchedPaths{
        .Name = "mismatched_paths",
        .Value = m,
        .Crit = run::MetricRange::atLeast(uint64_t{1}),  // CRIT from one mismatch on
        .Min = int64_t{0},
        .Max = total};
    const run::Metric examined{.Name = "paths", .Value = total, .Min = int64_t{0}};
    std::string msg;
    if (m > 0) {
      msg = opts.MinAge
                ? fmt::format("{} of {} total paths older than {} are mismatched; see {} for details.", m,
                              total, text::formatDuration(*opts.MinAge), report)
                : fmt::format("{} of {} total paths are mismatched; see {} for details.", m, total, report);
      run::ReturnPerf(run::StatCrit, msg, {&mismatchedPaths, &examined});
    }
    msg = opts.MinAge
              ? fmt::format("{} paths older than {} are OK.", total, text::formatDuration(*opts.MinAge))
              : fmt::format("{} paths are OK.", total);
    run::ReturnPerf(run::StatOK, msg, {&mismatchedPaths, &examined});
  }
  return {};
}

}  // namespace crate_warden::ops::permissions
