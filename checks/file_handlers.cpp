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
#include "lib/multierr/multierr.hpp"
#include "lib/safefs/fd_budget.hpp"
#include "lib/sysinfo/users.hpp"
#include "lib/workers/workers.hpp"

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

// What the count found: the processes of the user (or all) and the descriptors open in them.
struct OpenCount {
  int64_t processes = 0;
  uint64_t fds = 0;
};

// Reads the descriptor lists of the processes on the pool; the errors of all processes are
// collected, in process order.
Result<OpenCount> countOpenFiles(const internal::CheckFileHandlers& args, logging::Logger& log,
                                 const sysinfo::ProcFs& proc) {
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

  multierr::MultiError mErr;
  mErr.ErrorSep = "\n";
  OpenCount n;
  for (auto& o : outcomes) {
    if (auto* e = std::get_if<Error>(&o)) mErr.AddError(*e);
    if (auto* s = std::get_if<fhSummary>(&o)) {
      n.fds += s->fds.size();
      ++n.processes;
    }
  }
  if (!mErr.IsEmpty()) return fail(mErr.toError());
  return n;
}

// The answer on the count: the hard test first, then the soft one; five performance-data
// values on every line.
run::Outcome answerOn(const internal::CheckFileHandlers& args, const OpenCount& n, std::string_view userText,
                      bool perfdata, logging::Logger& log) {
  const uint64_t warnCnt = args.WarnCnt, critCnt = *args.CritCnt;
  const double warnPcnt = args.WarnPcnt, critPcnt = *args.CritPcnt;
  const double softPct = static_cast<double>(n.fds) / static_cast<double>(warnCnt) * 100;
  const double hardPct = static_cast<double>(n.fds) / static_cast<double>(critCnt) * 100;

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
      n.fds, n.processes, warnCnt, critCnt, softPct, hardPct);

  // Without --perfdata the five values carry the limits as they always have (the hard ones in
  // the warning field). With it, each carries the test the line makes: a percentage alerts
  // from its threshold on, a count from the first count whose percentage reaches it.
  std::vector<run::Metric> perf{
      {.Name = "Checked_Processes", .Value = n.processes},
      {.Name = "Files_Open_Soft", .Value = n.fds, .Warn = warnCnt},
      {.Name = "Files_Open_Hard", .Value = n.fds, .Warn = critCnt},
      {.Name = "Files_Open_Soft_Percent", .Value = softPct, .UOM = "%", .Warn = warnPcnt},
      {.Name = "Files_Open_Hard_Percent", .Value = hardPct, .UOM = "%", .Warn = critPcnt},
  };
  if (perfdata) {
    run::Metric &soft = perf[1], &hard = perf[2], &softPercent = perf[3], &hardPercent = perf[4];
    soft.Warn = countReaching(warnCnt, warnPcnt);
    hard.Warn.reset();
    hard.Crit = countReaching(critCnt, critPcnt);
    softPercent.Warn = run::MetricRange::atLeast(warnPcnt);
    hardPercent.Warn.reset();
    hardPercent.Crit = run::MetricRange::atLeast(critPcnt);
  }
  return run::Outcome::withPerfdata(
      status,
      fmt::format(
          "{}\r\n\r\nUser: {}\r\nFiles Open: {} (across {} processes)\r\nSoft Limit: {} File Handlers "
          "({:.2f} % of limit reached)\r\nHard Limit: {} File Handlers ({:.2f} % of limit reached)",
          prefix, userText, n.fds, n.processes, warnCnt, softPct, critCnt, hardPct),
      std::move(perf));
}

}  // namespace

Result<void> startFileHandlers(internal::CheckFileHandlers& args, run::Context& ctx) {
  ctx.log.Debug("checks.FileHandlers: Checking open file handlers/file descriptors.");
  if (!args.CritCnt) args.CritCnt = args.WarnCnt;
  if (!args.CritPcnt) args.CritPcnt = args.WarnPcnt;
  return {};
}

Result<run::Outcome> FileHandlers(const internal::CheckFileHandlers& args, run::Context& ctx,
                                  const sysinfo::ProcFs& proc) {
  // A user the user database does not know runs no process: the check would count nothing and
  // say OK for ever (a typo in --user). Such a check checks nothing, so it is not OK.
  if (args.User) {
    if (auto u = sysinfo::lookupUser(*args.User); !u) {
      ctx.log.Err("checks.FileHandlers: Received error looking up user '{}': {}", *args.User,
                  u.error().text());
      return fail(u.error());
    }
  }
  const std::string userText = args.User.value_or("(None)");
  ctx.deadline.setPhase("reading the open files of the processes");
  auto counted = countOpenFiles(args, ctx.log, proc);
  if (!counted) return fail(counted.error());
  return answerOn(args, *counted, userText, ctx.perfdata, ctx.log);
}

}  // namespace crate_warden::checks
