// SPDX-License-Identifier: MIT
// The open-descriptor count runs on the worker pool: the process list is cut into batches,
// each process's outcome goes into its own slot, and the caller reads the slots in process
// order once every batch has ended. The user lookup and the filter run unbounded; only the
// reading of descriptor lists holds a unit of the --workers semaphore. Each examination opens
// one /proc file or directory at a time, and holds one unit of the process's descriptor
// budget for it, so a low descriptor limit reads fewer processes at a time instead of failing.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "checks/checks.hpp"
#include "internal/validate.hpp"
#include "lib/multierr/multierr.hpp"
#include "lib/safefs/fd_budget.hpp"
#include "lib/sysinfo/users.hpp"
#include "lib/workers/workers.hpp"
#include "run/deadline.hpp"
#include "run/figures.hpp"
#include "run/funcs.hpp"

namespace crate_warden::checks {
namespace {

/// One counted process.
struct fhSummary {
  std::string user;
  sysinfo::Process proc;
  std::vector<sysinfo::OpenFile> fds;
};

/// What the examination of one process leaves: nothing (filtered out or gone), a summary or
/// an error.
using fhOutcome = std::variant<std::monostate, fhSummary, Error>;

fhOutcome fhCheckProc(const sysinfo::Process& p, const internal::CheckFileHandlers& args,
                      logging::Logger& log, const sysinfo::ProcFs& proc, sysinfo::UserNames& users,
                      workers::Semaphore& sem) {
  log.Debug("checks.fhCheckProcAsync: Checking file handlers/file descriptors for PID {}.", p.Pid);

  safefs::FdUnits descriptor(safefs::FdUnits::kReadDir);
  fhSummary s{.user = {}, .proc = p, .fds = {}};
  auto uid = proc.realUid(p.Pid);
  Result<std::string> name = uid ? users.name(*uid) : Result<std::string>(fail(uid.error()));
  if (!name) {
    if (sysinfo::isProcessGone(name.error())) {
      log.Debug("checks.fhCheckProcAsync: PID {} ended before it was examined. Skipping.", p.Pid);
      return {};
    }
    log.Err("checks.fhCheckProcAsync: Received error fetching user of PID {}: {}", p.Pid,
            name.error().text());
    return name.error();
  }
  s.user = std::move(*name);
  if (args.User && *args.User != s.user) {
    log.Debug("checks.fhCheckProcAsync: PID {} has user '{}', user '{}' requested. Filtering out.", p.Pid,
              s.user, *args.User);
    return {};
  }

  workers::SemaphoreGuard unit(sem);
  auto fds = proc.openFiles(p.Pid);
  if (!fds) {
    if (sysinfo::isProcessGone(fds.error())) {
      log.Debug("checks.fhCheckProcAsync: PID {} ended before it was examined. Skipping.", p.Pid);
      return {};
    }
    log.Err("checks.fhCheckProcAsync: Received error fetching open files for PID {}: {}", p.Pid,
            fds.error().text());
    return fds.error();
  }
  s.fds = std::move(*fds);
  return s;
}

// The range of a count of open files that alerts exactly when its percentage of limit, computed
// as the check computes it, reaches percent; absent when no count can reach it.
std::optional<run::MetricRange> countReaching(uint64_t limit, double percent) {
  auto reaches = [&](uint64_t n) {
    return static_cast<double>(n) / static_cast<double>(limit) * 100 >= percent;
  };
  const double estimate = std::ceil(percent / 100 * static_cast<double>(limit));
  if (!(estimate < 0x1p63)) return std::nullopt;
  auto n = static_cast<uint64_t>(std::max(estimate, 0.0));
  // The estimate may be off by a rounding step either way.
  while (n > 0 && reaches(n - 1)) --n;
  while (!reaches(n)) ++n;
  return run::MetricRange::atLeast(n);
}

}  // namespace

Result<void> FileHandlers(internal::CheckFileHandlers& args, logging::Logger& log,
                          const sysinfo::ProcFs& proc) {
  multierr::MultiError mErr;
  mErr.ErrorSep = "\n";
  log.Debug("checks.FileHandlers: Checking open file handlers/file descriptors.");

  if (!args.CritCnt) args.CritCnt = args.WarnCnt;
  if (!args.CritPcnt) args.CritPcnt = args.WarnPcnt;
  if (auto v = internal::Validate(args); !v) {
    log.Err("checks.FileHandlers: Received error validating args: {}", v.error().text());
    return v;
  }
  // A user the user database does not know runs no process: the check would count nothing and
  // say OK for ever (a typo in --user). Such a check checks nothing, so it is not OK.
  if (args.User) {
    if (auto u = sysinfo::lookupUser(*args.User); !u) {
      log.Err("checks.FileHandlers: Received error looking up user '{}': {}", *args.User, u.error().text());
      return fail(u.error());
    }
  }
  const std::string userText = args.User.value_or("(None)");

  run::setPhase("reading the open files of the processes");
  auto procs = proc.processes();
  if (!procs) {
    log.Err("checks.FileHandlers: Received error fetching processes: {}", procs.error().text());
    return fail(procs.error());
  }

  workers::Semaphore sem(args.Workers);  // 0 units: no bound
  sysinfo::UserNames users;
  std::vector<fhOutcome> outcomes(procs->size());
  {
    workers::TaskGroup group;
    group.forEach(procs->size(), 0, [&](std::size_t i) {
      outcomes[i] = fhCheckProc((*procs)[i], args, log, proc, users, sem);
    });
    group.wait();
  }

  std::vector<fhSummary> summaries;
  uint64_t totalFds = 0;
  for (auto& o : outcomes) {
    if (auto* e = std::get_if<Error>(&o)) mErr.AddError(*e);
    if (auto* s = std::get_if<fhSummary>(&o)) {
      totalFds += s->fds.size();
      summaries.push_back(std::move(*s));
    }
  }
  if (!mErr.IsEmpty()) return fail(mErr.toError());

  const uint64_t warnCnt = args.WarnCnt, critCnt = *args.CritCnt;
  const double warnPcnt = args.WarnPcnt, critPcnt = *args.CritPcnt;
  const auto numProcs = static_cast<int64_t>(summaries.size());
  const double softPct = static_cast<double>(totalFds) / static_cast<double>(warnCnt) * 100;
  const double hardPct = static_cast<double>(totalFds) / static_cast<double>(critCnt) * 100;

  run::exitStat status = run::StatOK;
  std::string_view prefix = "File handlers within limits.";
  if (hardPct >= critPcnt) {
    status = run::StatCrit;
    prefix = "HARD LIMIT REACHED!";
  } else if (softPct >= warnPcnt) {
    status = run::StatWarn;
    prefix = "SOFT LIMIT REACHED!";
  }
  log.Debug(
      "checks.FileHandlers: {} total FDs across {} procs. Soft limit {}, hard limit {}, soft percent {:.2f}, "
      "hard "
      "percent {:.2f}",
      totalFds, numProcs, warnCnt, critCnt, softPct, hardPct);

  // Without --perfdata the five values carry the limits as they always have (the hard ones in
  // the warning field). With it, each carries the test the line makes: a percentage alerts
  // from its threshold on, a count from the first count whose percentage reaches it.
  run::Metric checked{.Name = "Checked_Processes", .Value = numProcs};
  run::Metric soft{.Name = "Files_Open_Soft", .Value = totalFds, .Warn = warnCnt};
  run::Metric hard{.Name = "Files_Open_Hard", .Value = totalFds, .Warn = critCnt};
  run::Metric softPercent{.Name = "Files_Open_Soft_Percent", .Value = softPct, .UOM = "%", .Warn = warnPcnt};
  run::Metric hardPercent{.Name = "Files_Open_Hard_Percent", .Value = hardPct, .UOM = "%", .Warn = critPcnt};
  if (run::perfdataOn()) {
    soft.Warn = countReaching(warnCnt, warnPcnt);
    hard.Warn.reset();
    hard.Crit = countReaching(critCnt, critPcnt);
    softPercent.Warn = run::MetricRange::atLeast(warnPcnt);
    hardPercent.Warn.reset();
    hardPercent.Crit = run::MetricRange::atLeast(critPcnt);
  }
  run::Return(
      status,
      fmt::format(
          "{}\r\n\r\nUser: {}\r\nFiles Open: {} (across {} processes)\r\nSoft Limit: {} File Handlers "
          "({:.2f} % of limit reached)\r\nHard Limit: {} File Handlers ({:.2f} % of limit reached)",
          prefix, userText, totalFds, numProcs, warnCnt, softPct, critCnt, hardPct),
      std::vector<const run::Metric*>{&checked, &soft, &hard, &softPercent, &hardPercent});
}

}  // namespace crate_warden::checks
