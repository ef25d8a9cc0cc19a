// SPDX-License-Identifier: MIT
#include "ops/permissions/permissions.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "checks/funcs.hpp"
#include "internal/validate.hpp"
#include "lib/multierr/multierr.hpp"
#include "lib/safefs/fd_budget.hpp"
#include "lib/text/text.hpp"
#include "lib/workers/workers.hpp"
#include "ops/id_lookup.hpp"
#include "ops/permissions/check_fix.hpp"
#include "ops/permissions/evaluate.hpp"
#include "ops/permissions/report.hpp"

namespace crate_warden::ops {
namespace {

using perms::PermsResult;

// Fixes of one task, handled in path order so that a directory's entries share one resolved
// parent.
constexpr std::size_t kFixBatch = 256;

// Fixes every result on the pool; the errors come back in list order.
std::vector<std::optional<Error>> fixAll(const std::vector<const PermsResult*>& list, workers::Semaphore& sem,
                                         bool hardlinksProtected, logging::Logger& log) {
  std::vector<std::optional<Error>> errs(list.size());
  workers::TaskGroup group;
  for (std::size_t start = 0; start < list.size(); start += kFixBatch) {
    group.run([&, start] {
      // Descriptors held at once: the resolved parent, a piece of a long path, the pinned
      // object and its readable form.
      safefs::FdUnits units(4);
      std::optional<safefs::ParentCache> parents;
      const perms::HomeRoot* root = nullptr;
      for (std::size_t i = start; i < std::min(start + kFixBatch, list.size()); ++i) {
        const PermsResult& r = *list[i];
        if (r.Root != root) {
          parents.emplace(r.Root->parent);
          root = r.Root;
        }
        workers::SemaphoreGuard slot(sem);
        errs[i] = perms::fixPerms(r, *parents, hardlinksProtected, log);
      }
    });
  }
  group.wait();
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

  RE2::Options reOpts;
  reOpts.set_log_errors(false);
  RE2 usrPtrn(opts.UsrPtrn, reOpts);
  if (!usrPtrn.ok()) {
    log.Err("ops.Permissions: Received error compiling regex '{}': {}", opts.UsrPtrn, usrPtrn.error());
    return fail(usrPtrn.error());
  }
  auto filePtrn = std::make_shared<const RE2>(opts.FilePtrn, reOpts);
  if (!filePtrn->ok()) {
    log.Err("ops.Permissions: Received error compiling regex '{}': {}", opts.FilePtrn, filePtrn->error());
    return fail(filePtrn->error());
  }

  perms::EvalContext ctx;
  if (opts.SharedGrp) {
    auto gid = lookupGroupId(*opts.SharedGrp);
    if (!gid) {
      log.Err("ops.Permissions: Received error looking up group '{}': {}", *opts.SharedGrp,
              gid.error().text());
      return fail(gid.error());
    }
    ctx.targets.sharedGid = *gid;
  }

  auto users = perms::permsGetUsers(usrPtrn, sys.shadowPath, sys.lookupUser);
  if (users.err) {
    log.Err("ops.Permissions: Received error getting usernames: {}", users.err->text());
    return fail(*users.err);
  }

  multierr::MultiError errs;
  ctx.chrootRoot = chrootRoot;
  ctx.filePtrn = filePtrn;
  ctx.targets.fmode = opts.Fmode;
  ctx.targets.dmode = opts.Dmode;
  ctx.targets.harden = opts.HardenLocked;
  ctx.targets.immutAge = opts.ImmutAge;
  ctx.targets.immutAgeDir = opts.ImmutAgeDir;
  ctx.targets.appendAgeDir = opts.AppendAgeDir;
  ctx.minAge = opts.MinAge;
  ctx.log = &log;
  ctx.errs = &errs;
  ctx.semaphore = &sem;

  // One task per account; each account's walk and flag reads spread over the pool themselves.
  std::vector<const perms::permsUser*> accounts;
  for (const auto& [name, u] : users.users) accounts.push_back(&u);
  std::vector<perms::AccountOutcome> outcomes(accounts.size());
  {
    workers::TaskGroup group;
    group.forEach(accounts.size(), 1,
                  [&](std::size_t i) { outcomes[i] = perms::evaluatePermsAsync(*accounts[i], ctx); });
    group.wait();
  }

  uint64_t total = 0;
  std::vector<const PermsResult*> mismatched;
  for (const auto& o : outcomes) {
    total += o.total;
    for (const auto& r : o.mismatched) mismatched.push_back(&r);
  }
  std::stable_sort(mismatched.begin(), mismatched.end(),
                   [](const PermsResult* a, const PermsResult* b) { return a->Path < b->Path; });
  const uint64_t m = mismatched.size();

  if (auto written = perms::writePermsReport(opts, total, mismatched); !written) {
    log.Err("ops.Permissions: Received error writing permissions report: {}", written.error().text());
    return fail(written.error());
  }

  if (!opts.DryRun) {
    const bool hardlinksProtected = perms::protectedHardlinks(sys.protectedHardlinksPath);
    for (auto& e : fixAll(mismatched, sem, hardlinksProtected, log)) errs.AddError(e);
    if (!errs.IsEmpty()) {
      log.Err("ops.Permissions: Received error(s) fixing permission/access inconsistencies: {}",
              errs.Error());
      return fail(errs.toError());
    }
  } else if (!errs.IsEmpty()) {
    // A check or dry run that met errors did not see every path: its counts would hide them.
    log.Err("ops.Permissions: Received error(s) checking permission/access inconsistencies: {}",
            errs.Error());
    return fail(errs.toError());
  }

  if (opts.Check) {
    std::string msg;
    if (m > 0) {
      msg = opts.MinAge
                ? fmt::format("{} of {} total paths older than {} are mismatched; see {} for details.", m,
                              total, text::formatDuration(*opts.MinAge), opts.ReportFile)
                : fmt::format("{} of {} total paths are mismatched; see {} for details.", m, total,
                              opts.ReportFile);
      checks::Return(checks::StatCrit, msg);
    }
    msg = opts.MinAge
              ? fmt::format("{} paths older than {} are OK.", total, text::formatDuration(*opts.MinAge))
              : fmt::format("{} paths are OK.", total);
    checks::Return(checks::StatOK, msg);
  }
  return {};
}

}  // namespace crate_warden::ops
