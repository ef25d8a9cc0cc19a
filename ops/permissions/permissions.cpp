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

#include "lib/multierr/multierr.hpp"
#include "lib/path_helpers/path_helpers.hpp"
#include "lib/paths/name_pattern.hpp"
#include "lib/safefs/fd_budget.hpp"
#include "lib/safefs/safefs.hpp"
#include "lib/sysinfo/procfs.hpp"
#include "lib/sysinfo/users.hpp"
#include "lib/text/text.hpp"
#include "lib/workers/workers.hpp"
#include "ops/batched_action.hpp"
#include "ops/permissions/check_fix.hpp"
#include "ops/permissions/evaluate.hpp"
#include "ops/permissions/report.hpp"
#include "ops/progress.hpp"
#include "run/context.hpp"
#include "run/figures.hpp"
#include "run/funcs.hpp"
#include "run/outcome.hpp"

namespace crate_warden::ops::permissions {
namespace {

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
  UnenforcedFlags unkept;  // owner or mode set and not kept, per filesystem
  std::size_t left = 0;                 // unchanged, and still not pinned when tried once more
};

// The fixes of a run, as a batched action (ops/batched_action.hpp) over the records of every
// store, numbered store after store; a batch keeps the parent cache of the home root it is in.
// *handled counts the records dealt with so far (fixed, failed or gone), *fixed those without
// an error. A record whose path changed under its fix (on storage that renumbers its inodes, or
// while a customer re-uploads) is evaluated again after all the others, pinned afresh by its
// path, and fixed as what it is then; what changes again is counted in out.left.
class Fixer {
 public:
  Fixer(const std::vector<const PermsStore*>& stores, bool hardlinksProtected, logging::Logger& log,
        std::atomic<std::size_t>& handled, std::atomic<uint64_t>& fixed, FixLeftovers& out)
      : stores_(stores),
        hardlinksProtected_(hardlinksProtected),
        log_(log),
        handled_(handled),
        fixed_(fixed),
        out_(out) {
    std::size_t n = 0;
    for (const PermsStore* store : stores_) {
      starts_.push_back(n);
      n += store->size();
    }
  }

  struct Batch {
    explicit Batch(const Fixer&) {}
    HomeRootParents parents;
    std::string path;  // of the record at hand
  };

  // The ranges of the fixes: kFixBatch records of one store each.
  std::vector<HitRange> ranges() const {
    std::vector<HitRange> out;
    for (std::size_t s = 0; s < stores_.size(); ++s)
      cutFixedRanges(out, starts_[s], starts_[s] + stores_[s]->size(), kFixBatch);
    return out;
  }

  HitStep act(Batch& b, std::size_t n) const {
    const auto [store, i] = at(n);
    const PermsResult r = store->result((*store)[i], b.path);
    auto cache = b.parents.of(*r.Root);
    HitStep step;
    if (!cache) {
      // The home root's parent itself is gone or replaced: so are the paths below it.
      if (safefs::isGoneOrChanged(cache.error())) {
        log_.Debug("ops.fixPermsAsync: File '{}' disappeared; ignoring.", r.Path);
      } else {
        log_.Err("ops.fixPermsAsync: Received error fixing '{}': {}", r.Path, cache.error().text());
        step.error = cache.error();
      }
    } else if (*cache != nullptr) {
      FixNote note;
      step.error = fixPerms(r, **cache, hardlinksProtected_, log_, &note);
      step.again = note.skipped;
      if (note.unkept) out_.unkept.add(r.Id.dev, r.Root->path);
    }
    if (!step.error) fixed_.fetch_add(1, std::memory_order_relaxed);
    handled_.fetch_add(1, std::memory_order_relaxed);
    return step;
  }

  // A customer who replaced or removed it again made it another object, for the next run; the
  // same object still in place is one that this run should have fixed. One who keeps moving
  // its folders about can make it miss its pin and be back in place by the look after, so it
  // counts as left only when that happens kSecondTries times in a row.
  std::optional<Error> retry(Batch& b, std::size_t n) const {
    const auto [store, i] = at(n);
    const PermsResult was = store->result((*store)[i], b.path);
    auto cache = b.parents.of(*was.Root);
    if (!cache || *cache == nullptr) return std::nullopt;  // the home root's parent is gone: so is the path
    std::optional<Error> e;
    bool stayed = false;
    for (int attempt = 0; attempt < kSecondTries; ++attempt) {
      auto now = evaluateAfresh(was, store->user(), store->targets(), **cache, log_);
      if (!now) {
        e = now.error();
        break;
      }
      if (!*now || (*now)->OK()) break;
      FixNote note;
      e = fixPerms(**now, **cache, hardlinksProtected_, log_, &note);
      if (note.unkept) out_.unkept.add(was.Id.dev, was.Root->path);
      stayed = note.skipped && stillThere(**now, **cache);
      if (!stayed) break;
    }
    if (stayed) {
      ++out_.left;  // the second tries run on one thread
      log_.Debug("ops.fixPermsAsync: File '{}' could not be pinned when tried once more; leaving it.",
                 text::shortPath(was.Path));
    }
    return e;
  }

  void finish(Batch&, std::size_t) const {}

  // The errors of the fixes (in record order) in the order of their full paths.
  std::vector<Error> inPathOrder(std::vector<HitError> errors) const {
    std::stable_sort(errors.begin(), errors.end(), [&](const HitError& a, const HitError& b) {
      const auto [sa, ia] = at(a.first);
      const auto [sb, ib] = at(b.first);
      return sa->compare((*sa)[ia], *sb, (*sb)[ib]) < 0;
    });
    std::vector<Error> out;
    out.reserve(errors.size());
    for (auto& [n, e] : errors) out.push_back(std::move(e));
    return out;
  }

 private:
  // The store of record number n, and its index there.
  std::pair<const PermsStore*, std::size_t> at(std::size_t n) const {
    const std::size_t s = std::upper_bound(starts_.begin(), starts_.end(), n) - starts_.begin() - 1;
    return {stores_[s], n - starts_[s]};
  }

  const std::vector<const PermsStore*>& stores_;
  std::vector<std::size_t> starts_;  // of each store's records
  bool hardlinksProtected_;
  logging::Logger& log_;
  std::atomic<std::size_t>& handled_;
  std::atomic<uint64_t>& fixed_;
  FixLeftovers& out_;
};

// Fixes every record on the pool; the errors come back in path order.
std::vector<Error> fixAll(const std::vector<const PermsStore*>& stores, workers::Semaphore& sem,
                          bool hardlinksProtected, logging::Logger& log, std::atomic<std::size_t>& handled,
                          std::atomic<uint64_t>& fixed, FixLeftovers& out) {
  const Fixer fixer(stores, hardlinksProtected, log, handled, fixed, out);
  const std::vector<HitRange> ranges = fixer.ranges();
  return fixer.inPathOrder(actInBatches(fixer, ranges, safefs::FdUnits::kPinnedActionOwnRoot, sem));
}

// What the options of a run name: the account and file patterns and the targets (with the
// shared group's id). A failure ends the run (logged).
struct Setup {
  std::shared_ptr<const RE2> usrPtrn, filePtrn;
  Targets targets;
};
Result<Setup> setUp(const internal::Perms& opts, logging::Logger& log) {
  Setup s;
  auto usrCompiled = paths::compileNamePattern(opts.UsrPtrn);
  if (!usrCompiled) {
    log.Err("ops.Permissions: Received error compiling regex '{}': {}", opts.UsrPtrn,
            usrCompiled.error().text());
    return fail(usrCompiled.error());
  }
  s.usrPtrn = std::move(*usrCompiled);
  auto fileCompiled = paths::compileNamePattern(opts.FilePtrn);
  if (!fileCompiled) {
    log.Err("ops.Permissions: Received error compiling regex '{}': {}", opts.FilePtrn,
            fileCompiled.error().text());
    return fail(fileCompiled.error());
  }
  s.filePtrn = std::move(*fileCompiled);
  s.targets = targetsOf(opts);
  if (opts.SharedGrp) {
    auto gid = sysinfo::lookupGroupId(*opts.SharedGrp);
    if (!gid) {
      log.Err("ops.Permissions: Received error looking up group '{}': {}", *opts.SharedGrp,
              gid.error().text());
      return fail(gid.error());
    }
    s.targets.sharedGid = *gid;
  }
  return s;
}

// The age rules ask for flags that a filesystem without inode flags cannot keep: said once per
// filesystem, not once per path, and the rest of the run left as it is. The number of such
// paths, when the run has age rules.
std::optional<uint64_t> warnUnenforced(const UnenforcedFlags& unenforced, const Targets& targets,
                                       logging::Logger& log) {
  if (!targets.immutAge && !targets.immutAgeDir && !targets.appendAgeDir) return std::nullopt;
  uint64_t paths = 0;
  for (const auto& fs : unenforced.filesystems()) {
    log.Warning(
        "ops.Permissions: The filesystem of '{}' keeps no inode flags: the immutable and append-only "
        "targets of {} paths on it are not enforced.",
        fs.homeRoot, fs.paths);
    paths += fs.paths;
  }
  return paths;
}

// The mismatches of the evaluated accounts: the stores that hold any, their count and the
// number of paths examined.
struct Mismatches {
  std::vector<const PermsStore*> stores;
  uint64_t total = 0, count = 0;

  explicit Mismatches(const std::vector<AccountOutcome>& outcomes) {
    for (const auto& o : outcomes) {
      total += o.total;
      if (o.store) {
        stores.push_back(o.store.get());
        count += o.store->size();
      }
    }
  }
  // In the order of their full paths, for the report.
  MismatchList list() const {
    return {count, [this](const MismatchList::Visitor& visit) {
              std::string path;
              return forEachInPathOrder(stores, [&](const PermsStore& store, std::size_t i) {
                return visit(store.result(store[i], path));
              });
            }};
  }
};

constexpr std::string_view kFixedHelp =
    "Mismatched paths this run handled without an error (fixed, or gone before the fix).";

// A step's end of the run, for the operation to return; none lets the run go on.
using End = std::optional<Result<run::Outcome>>;

// The steps of a run after it found its accounts: the evaluation, the report, the fixes and the
// answer. Kept in the run's context with what the deadline's hooks read (see hookDeadline): a
// run that reaches its deadline says from the watchdog's thread how far it got, while the fixes
// in flight may go on after the operation has returned.
class PermsRun {
 public:
  PermsRun(std::string chrootRoot, const internal::Perms& opts, run::Context& ctx, std::size_t accounts)
      : chrootRoot_(std::move(chrootRoot)), opts_(opts), ctx_(ctx), log_(ctx.log), accounts_(accounts) {}
  PermsRun(const PermsRun&) = delete;
  PermsRun& operator=(const PermsRun&) = delete;

  // Registers the deadline's hooks, kept in ctx after this (and so let go of before it).
  void hookDeadline() {
    ctx_.onDeadline([this] { onDeadline(); });
    ctx_.afterDeadline([this] { return afterDeadline(); });
  }

  // Each account's walk holds its home root open for the whole walk, and spreads over the pool
  // itself.
  std::vector<AccountOutcome> evaluate(
      const std::vector<const permsUser*>& accounts, const EvalContext& ctx) {
    std::vector<AccountOutcome> outcomes(accounts.size());
    safefs::forEachHoldingOne(accounts.size(), [&](std::size_t i) {
      outcomes[i] = evaluatePermsAsync(*accounts[i], ctx);
      if (outcomes[i].store) progress_.hits.fetch_add(outcomes[i].store->size(), std::memory_order_relaxed);
      checked_.fetch_add(1, std::memory_order_relaxed);
    });
    return outcomes;
  }

  End report(internal::Perms& opts, const Mismatches& found, std::optional<uint64_t> unenforcedPaths) {
    toFix_ = found.count;
    if (ctx_.deadline.stopped()) return run::Outcome::stopped();  // no report is written after the deadline
    ctx_.deadline.setPhase(fmt::format("writing the report '{}'", opts.ReportFile));
    if (auto written = writePermsReport(opts, found.total, found.list()); !written) {
      log_.Err("ops.Permissions: Received error writing permissions report: {}", written.error().text());
      return fail(written.error());
    }
    ctx_.figures.record("paths", "Paths this run examined.", found.total);
    ctx_.figures.record("mismatched_paths", "Examined paths whose owner, mode or flags were not the targets.",
                        found.count);
    if (unenforcedPaths) {
      ctx_.figures.record(
          "flag_targets_unenforced_paths",
          "Paths whose immutable or append-only target is not enforced: their filesystem keeps "
          "no inode flags.",
          *unenforcedPaths);
    }
    return std::nullopt;
  }

  // Fixes the mismatches.
  End fix(const Mismatches& found, workers::Semaphore& sem, const PermsSystem& sys,
          multierr::MultiError& errs) {
    const uint64_t m = found.count;
    const bool hardlinksProtected = sysinfo::protectedHardlinks(sys.protectedHardlinksPath);
    ctx_.deadline.setPhase(fmt::format("fixing {} mismatches under '{}'", m, chrootRoot_));
    FixLeftovers leftovers;
    const std::vector<Error> fixErrors =
        fixAll(found.stores, sem, hardlinksProtected, log_, handled_, progress_.done, leftovers);
    if (ctx_.deadline.stopped()) return run::Outcome::stopped();  // the deadline's end writes the line
    // Owners and modes that a filesystem accepts and does not keep: said once per filesystem.
    uint64_t unkeptPaths = 0;
    const auto unkeptOn = leftovers.unkept.filesystems();
    for (const auto& fs : unkeptOn) {
      log_.Warning(
          "ops.Permissions: The filesystem of '{}' does not keep owners or modes: chown or chmod of {} paths "
          "on "
          "it succeeded and changed nothing.",
          fs.homeRoot, fs.paths);
      unkeptPaths += fs.paths;
    }
    if (leftovers.left > 0)
      log_.Warning(
          "ops.Permissions: Left {} mismatched paths under '{}' as they were: they could not be pinned, also "
          "when tried once more.",
          leftovers.left, chrootRoot_);
    const uint64_t notFixed = std::min<uint64_t>(m, fixErrors.size() + unkeptPaths + leftovers.left);
    ctx_.figures.record("fixed_paths", std::string(kFixedHelp), uint64_t{m - notFixed});
    ctx_.figures.record(
        "owner_mode_targets_unenforced_paths",
        "Paths whose owner, group or mode target is not enforced: their filesystem accepted the "
        "change and kept nothing of it.",
        unkeptPaths);
    ctx_.figures.record(
        "left_changed_paths",
        "Mismatched paths this run left as they were: unchanged, they could not be pinned, also "
        "when tried once more.",
        uint64_t{leftovers.left});
    for (auto& e : fixErrors) errs.AddError(e);
    if (!errs.IsEmpty()) {
      log_.Err("ops.Permissions: Received error(s) fixing permission/access inconsistencies: {}",
               errs.Error());
      return fail(errs.toError());
    }
    return answerFixes(unkeptOn, unkeptPaths, m - notFixed, m, leftovers.left);
  }

  // The answer of a check.
  run::Outcome answer(const Mismatches& found) const {
    const uint64_t m = found.count, total = found.total;
    const std::string report = run::resultText(opts_.ReportFile);
    std::vector<run::Metric> perf{
        {.Name = "mismatched_paths",
         .Value = m,
         .Crit = run::MetricRange::atLeast(uint64_t{1}),  // CRIT from one mismatch on
         .Min = int64_t{0},
         .Max = total},
        {.Name = "paths", .Value = total, .Min = int64_t{0}}};
    if (m > 0) {
      std::string msg =
          opts_.MinAge
              ? fmt::format("{} of {} total paths older than {} are mismatched; see {} for details.", m,
                            total, text::formatDuration(*opts_.MinAge), report)
              : fmt::format("{} of {} total paths are mismatched; see {} for details.", m, total, report);
      return run::Outcome::perf(run::StatCrit, std::move(msg), std::move(perf));
    }
    std::string msg = opts_.MinAge ? fmt::format("{} paths older than {} are OK.", total,
                                                 text::formatDuration(*opts_.MinAge))
                                   : fmt::format("{} paths are OK.", total);
    return run::Outcome::perf(run::StatOK, std::move(msg), std::move(perf));
  }

 private:
  // Paths that the run should have fixed are still mismatched: the run is not a success,
  // though nothing failed.
  End answerFixes(const std::vector<UnenforcedFlags::Filesystem>& unkeptOn, uint64_t unkeptPaths,
                  uint64_t fixed, uint64_t m, std::size_t left) const {
    if (!unkeptOn.empty()) {
      return run::Outcome::answer(
          run::StatWarn,
          fmt::format("The filesystem of '{}' does not keep owners or modes: {} paths stay mismatched{}.",
                      run::resultText(unkeptOn.front().homeRoot), unkeptPaths,
                      unkeptOn.size() > 1 ? fmt::format(" (on {} filesystems)", unkeptOn.size()) : ""));
    }
    if (left > 0) {
      return run::Outcome::answer(
          run::StatWarn, fmt::format("Fixed {} of {} mismatched paths; {} could not be pinned, also when "
                                     "tried once more, and are left for the next run.",
                                     fixed, m, left));
    }
    return std::nullopt;
  }

  // How far a run got that reaches its deadline. The fixes that the storage held at the
  // deadline finish all their steps when it answers again (the caller has had its answer): the
  // log and the metrics file say how many.
  void onDeadline() {
    handledAtDeadline_ = handled_.load();
    log_.Info(
        "ops.Permissions: Checked {} of {} accounts and handled {} of {} mismatches before the deadline.",
        checked_.load(), accounts_, handledAtDeadline_.load(), toFix_.load());
    if (handledAtDeadline_.load() > 0)
      ctx_.figures.record("fixed_paths", std::string(kFixedHelp), uint64_t{progress_.done.load()});
  }
  bool afterDeadline() {
    const std::size_t now = handled_.load();
    if (now == handledAtDeadline_.load()) return false;
    log_.Info(
        "ops.Permissions: {} fixes in flight at the deadline completed afterwards: handled {} of {} "
        "mismatches in all.",
        now - handledAtDeadline_.load(), now, toFix_.load());
    ctx_.figures.record("fixed_paths", std::string(kFixedHelp), uint64_t{progress_.done.load()});
    return true;
  }

  const std::string chrootRoot_;
  const internal::Perms& opts_;  // the run's options, which live as long as the run
  run::Context& ctx_;
  logging::Logger& log_;
  std::size_t accounts_;
  OpProgress progress_{"fixed"};
  std::atomic<std::size_t> checked_{0}, handled_{0}, toFix_{0}, handledAtDeadline_{0};
};

}  // namespace

Result<void> startPermissions(run::Context& ctx) {
  ctx.log.Debug("ops.Permissions: Starting permissions check/enforcement.");
  return {};
}

Result<run::Outcome> Permissions(const std::string& chrootRoot, internal::Perms& opts, run::Context& ctx,
                                 const PermsSystem& sys) {
  logging::Logger& log = ctx.log;
  if (opts.Check) opts.DryRun = true;
  workers::Semaphore sem(opts.Workers);  // 0 units: no bound
  auto setup = setUp(opts, log);
  if (!setup) return fail(setup.error());

  ctx.deadline.setPhase(fmt::format("checking the accounts' trees under '{}'", chrootRoot));
  // The chroot tree holds the accounts' backups: when it is missing (an unmounted volume), the
  // homes outside it alone would be checked and the run would look complete.
  if (auto root = path_helpers::RequireRoot(chrootRoot); !root) {
    log.Err("ops.Permissions: Received error reading chroot root '{}': {}", chrootRoot, root.error().text());
    return fail(root.error());
  }
  auto users = accounts::permsGetUsers(*setup->usrPtrn, sys.shadowPath, sys.lookupUser);
  if (users.err) {
    log.Err("ops.Permissions: Received error getting usernames: {}", users.err->text());
    return fail(*users.err);
  }
  // A check that checks nothing must not say OK: a mistyped pattern would keep it green.
  if (opts.Check && users.users.empty()) return run::Outcome::noAccount(opts.UsrPtrn);

  multierr::MultiError errs;
  UnenforcedFlags unenforced;
  EvalContext evalCtx{.chrootRoot = chrootRoot,
                                   .filePtrn = setup->filePtrn,
                                   .targets = setup->targets,
                                   .minAge = opts.MinAge,
                                   .log = &log,
                                   .errs = &errs,
                                   .semaphore = &sem,
                                   .unenforced = &unenforced};
  std::vector<const permsUser*> accounts;
  for (const auto& [name, u] : users.users) accounts.push_back(&u);
  PermsRun& perms = ctx.keep<PermsRun>(chrootRoot, opts, ctx, accounts.size());
  perms.hookDeadline();
  const std::vector<AccountOutcome> outcomes = perms.evaluate(accounts, evalCtx);
  const std::optional<uint64_t> unenforcedPaths = warnUnenforced(unenforced, evalCtx.targets, log);
  const Mismatches found(outcomes);
  if (auto end = perms.report(opts, found, unenforcedPaths)) return std::move(*end);
  if (!opts.DryRun) {
    if (auto end = perms.fix(found, sem, sys, errs)) return std::move(*end);
  } else if (!errs.IsEmpty()) {
    // A check or dry run that met errors did not see every path: its counts would hide them.
    log.Err("ops.Permissions: Received error(s) checking permission/access inconsistencies: {}",
            errs.Error());
    return fail(errs.toError());
  }
  if (opts.Check) return perms.answer(found);
  return run::Outcome::completed();
}

}  // namespace crate_warden::ops::permissions
