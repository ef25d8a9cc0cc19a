// SPDX-License-Identifier: MIT
// cull: search, removal (ops/cull/remove.cpp), report (ops/cull/report.cpp), result.
#include "ops/cull/cull.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include <fmt/format.h>

#include "internal/validate.hpp"
#include "lib/multierr/multierr.hpp"
#include "lib/path_helpers/path_helpers.hpp"
#include "lib/paths/fs_search.hpp"
#include "lib/paths/name_pattern.hpp"
#include "lib/sysinfo/users.hpp"
#include "lib/text/saturating.hpp"
#include "lib/text/text.hpp"
#include "lib/workers/workers.hpp"
#include "ops/cull/remove.hpp"
#include "ops/cull/report.hpp"
#include "ops/cull/series.hpp"
#include "ops/progress.hpp"
#include "ops/report_file.hpp"
#include "run/deadline.hpp"
#include "run/figures.hpp"
#include "run/funcs.hpp"

namespace crate_warden::ops::cull {
namespace {

// The report's owner, and its directory canonicalised: resolved before the search, so that a
// report that cannot be written (a user or group that does not exist) stops the run before the
// first removal instead of after the last.
struct ReportOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};
Result<ReportOwner> prepareReport(internal::Cull& args, logging::Logger& log) {
  std::string& dir = *args.SumReportDir;
  const std::string asGiven = dir;
  if (auto ok = path_helpers::RealPath(dir); !ok) {
    log.Err("ops.Cull: Received error canonizing summary directory '{}': {}", asGiven, ok.error().text());
    return fail(ok.error());
  }
  auto uid = sysinfo::lookupUserId(args.SumReportUsr);
  if (!uid) {
    log.Err("ops.Cull: Received error looking up user '{}': {}", args.SumReportUsr, uid.error().text());
    return fail(uid.error());
  }
  auto gid = sysinfo::lookupGroupId(args.SumReportGrp);
  if (!gid) {
    log.Err("ops.Cull: Received error looking up group '{}': {}", args.SumReportGrp, gid.error().text());
    return fail(gid.error());
  }
  return ReportOwner{*uid, *gid};
}

// Writes the report into the canonicalised report directory through the report writer, which
// streams it as it is rendered; the steps in their order, each failure logged with its message.
Result<void> writeReport(const internal::Cull& args, const ReportOwner& owner, std::string_view namePart,
                         const paths::FsSearchCriteria& crit, std::span<const paths::FsSearchResult> removed,
                         std::optional<uint64_t> kept, logging::Logger& log) {
  const std::string& dir = *args.SumReportDir;
  auto logged = [&]<typename... A>(logging::FormatAt<A...> f, const Error& e, A&&... a) -> Result<void> {
    log.Err(f, std::forward<A>(a)...);
    return fail(e);
  };
  const std::string path = fmt::format("{}{}cullsummary{}_{}.json", dir, dir.ends_with('/') ? "" : "/",
                                       namePart, std::time(nullptr));
  ReportWriteOptions opt;
  opt.dirCreateMode = text::modeToUnix(args.SumReportDmode);
  opt.dirMode = opt.dirCreateMode;
  opt.dirUid = owner.uid;
  opt.dirGid = owner.gid;
  opt.mode = text::modeToUnix(args.SumReportFmode);
  opt.uid = owner.uid;
  opt.gid = owner.gid;
  auto written = writeReportFile(
      path, [&](const ReportSink& sink) { return renderCullReport(sink, crit, removed, kept); }, opt);
  if (!written) {
    const Error& e = written.error().error;
    switch (written.error().step) {
      case ReportStep::Dir:
        return logged("ops.Cull: Received error ensuring summary parent dir '{}': {}", e, dir, e.text());
      case ReportStep::DirChmod:
        return logged("ops.Cull: Received error setting mode {} ('{}') on report dir '{}': {}", e,
                      args.SumReportDmode, text::formatMode(args.SumReportDmode), dir, e.text());
      case ReportStep::DirChown:
        return logged("ops.Cull: Received error chowning report dir '{}' to {}:{}: {}", e, dir, owner.uid,
                      owner.gid, e.text());
      case ReportStep::Render:
        return logged("ops.Cull: Received error templating report: {}", e, e.text());
      case ReportStep::Chmod:
        return logged("ops.Cull: Received error setting mode {} ('{}') on report '{}': {}", e,
                      args.SumReportFmode, text::formatMode(args.SumReportFmode), path, e.text());
      case ReportStep::Chown:
        return logged("ops.Cull: Received error chowning summary report '{}' to {}:{}: {}", e, path,
                      owner.uid, owner.gid, e.text());
      case ReportStep::Open:
      case ReportStep::Stat:
      case ReportStep::Write:
        break;
    }
    return logged("ops.Cull: Received error writing summary report '{}': {}", e, path, e.text());
  }
  return {};
}

// Whether the run needs the matching files themselves: to remove them, or to list them in its
// report. A dry run or a check without a report needs only their count and bytes.
bool listsFiles(const internal::Cull& args) {
  return !(args.DryRun || args.Check) || args.SumReportDir.has_value();
}

// The count and the bytes of what crit matches, taken where the search finds them: no path is
// built and nothing is sorted (with 660,000 old backups among a million objects, the paths and
// their sort took a fifth of a dry run's time, warm or cold). hitsSoFar counts them as they come,
// for the status line.
void countHits(const paths::FsSearchCriteria& crit, workers::Semaphore& sem, std::atomic<uint64_t>& hitsSoFar,
               uint64_t& files, uint64_t& bytes, multierr::MultiError& errs) {
  paths::FsSearchCriteriaAsync c;
  static_cast<paths::FsSearchCriteria&>(c) = crit;
  // The search never calls its receivers at the same time: plain counters need no lock.
  c.OnHitAt = [&](const paths::FoundAt&, paths::FsSearchResult&& hit) {
    ++files;
    text::addTo(bytes, hit.Size);
    hitsSoFar.fetch_add(1, std::memory_order_relaxed);
  };
  c.OnError = [&errs](const Error& e) { errs.AddError(e); };
  c.OnDone = [] {};
  c.Semaphore = &sem;
  paths::SearchFsPathsAsync(std::move(c));
}

}  // namespace

Result<void> Cull(const std::string& root, internal::Cull& args, logging::Logger& log) {
  const text::Time now = text::nowTime();
  log.Info("ops.Cull: Now culling root path '{}'.", root);
  if (auto ok = internal::Validate(args); !ok) {
    log.Err("ops.Cull: Received error validating args: {}", ok.error().text());
    return ok;
  }
  workers::Semaphore sem(args.Workers);
  auto compiled = paths::compileNamePattern(args.FilePtrn);
  if (!compiled) {
    log.Err("ops.Cull: Received error compiling filename pattern '{}': {}", args.FilePtrn,
            compiled.error().text());
    return fail(compiled.error());
  }
  std::shared_ptr<const RE2> pattern = std::move(*compiled);
  std::optional<ReportOwner> reportOwner;
  if (args.SumReportDir) {
    auto owner = prepareReport(args, log);
    if (!owner) return fail(owner.error());
    reportOwner = *owner;
  }
  run::setPhase(fmt::format("searching '{}'", root));
  // An unmounted backup volume would otherwise read as a tree with nothing to cull.
  if (auto ok = path_helpers::RequireRoot(root); !ok) {
    log.Err("ops.Cull: Received error reading root path '{}': {}", root, ok.error().text());
    return ok;
  }

  OpProgress progress("removed");
  const paths::FsSearchCriteria crit = paths::backupFilesOlderThan(root, pattern, args.MaxAge, now);

  multierr::MultiError errs;
  // Sorted by path, as the search hands them over: the removal batches and the report rely on it.
  std::vector<paths::FsSearchResult> hits;
  uint64_t matchingFiles = 0, matchingBytes = 0;
  std::optional<uint64_t> kept;  // with --keep-newest: the old files its guard keeps
  uint64_t keptDirs = 0;
  if (args.KeepNewest > 0) {
    SeriesOutcome found = searchSeries(crit, args.KeepNewest, listsFiles(args), sem, &progress.hits);
    for (const auto& e : found.errors) errs.AddError(e);
    hits = std::move(found.removable);
    matchingFiles = found.removableFiles;
    matchingBytes = found.removableBytes;
    kept = found.keptFiles;
    keptDirs = found.keptDirs;
  } else if (listsFiles(args)) {
    paths::FsSearchOutcome found = paths::SearchFsPaths(crit, &sem, nullptr, &progress.hits);
    for (const auto& e : found.errors) errs.AddError(e);
    hits = std::move(found.hits);
    matchingFiles = hits.size();
    for (const auto& hit : hits) text::addTo(matchingBytes, hit.Size);
  } else {
    countHits(crit, sem, progress.hits, matchingFiles, matchingBytes, errs);
  }
  if (!errs.IsEmpty()) {
    log.Err("ops.Cull: Received error(s) while building file list: {}", errs.Error());
    return fail(errs.toError());
  }
  log.Debug("ops.Cull: Found {} matching files.", matchingFiles);
  if (text::saturated(matchingBytes)) {
    log.Warning(
        "ops.Cull: The sizes of the matching files add up to {} bytes or more, the most a total holds.",
        matchingBytes);
  }
  if (kept) {
    log.Info("ops.Cull: Kept {} old files, the newest of {} directories (--keep-newest {}).", *kept, keptDirs,
             args.KeepNewest);
  }

  std::string_view namePart;
  if (args.Check) {
    args.DryRun = true;
    namePart = "chk";
  }

  // A run that fails after removing files still says how many it removed: the report that
  // would list them may be the step that failed. So does a run that reaches its deadline, from
  // the watchdog's thread while the removals may go on.
  std::atomic<uint64_t>& removed = progress.done;  // the status line shows it as it grows
  uint64_t removedBytes = 0;
  std::size_t skipped = 0, left = 0;
  // The figures of the run (the metrics file) hold also when a later step fails.
  auto recordFigures = [&] {
    run::recordFigure("matching_files", "Files that matched the pattern and were older than the age.",
                      matchingFiles);
    run::recordFigure("matching_bytes", "The size of the matching files.", matchingBytes);
    run::recordFigure("removed_files", "Files this run removed.", uint64_t{removed.load()});
    run::recordFigure("removed_bytes", "The size of the files this run removed.", removedBytes);
    run::recordFigure("skipped_changed_files",
                      "Matching files this run skipped because they changed during the run (moved, replaced, "
                      "removed or written again).",
                      uint64_t{skipped});
    if (!args.DryRun)
      run::recordFigure("left_changed_files",
                        "Matching files this run left in place: unchanged, they could not be pinned, also when "
                        "tried once more.",
                        uint64_t{left});
    if (kept) {
      run::recordFigure("kept_files",
                        "Files older than the age that --keep-newest kept, as the newest of their directory.",
                        *kept);
    }
  };
  auto logRemoved = [&log, &removed, total = matchingFiles, &root, dryRun = args.DryRun] {
    if (!dryRun)
      log.Info("ops.Cull: Culled {} of {} matching files from root path '{}' before the failure.",
               removed.load(), total, root);
  };
  auto removedBeforeFailure = [&] {
    recordFigures();
    logRemoved();
  };
  // At the deadline: how far it got. Removals that the storage held at the deadline finish
  // when it answers again (the caller has had its answer): the log and the metrics file say
  // how many, and the final count.
  std::atomic<uint64_t> removedAtDeadline{0};
  run::DeadlineHook atDeadline([&] {
    removedAtDeadline = removed.load();
    logRemoved();
    if (!args.DryRun) run::recordFigure("removed_files", "Files this run removed.", removedAtDeadline.load());
  });
  run::LateHook afterDeadline([&log, &removed, &removedAtDeadline, total = matchingFiles, &root] {
    const uint64_t all = removed.load();
    if (all == removedAtDeadline.load()) return false;
    log.Info("ops.Cull: {} removals in flight at the deadline completed afterwards: culled {} of {} matching files "
             "from root path '{}' in all.",
             all - removedAtDeadline.load(), all, total, root);
    run::recordFigure("removed_files", "Files this run removed.", all);
    return true;
  });
  if (!args.DryRun) {
    run::setPhase(fmt::format("removing files under '{}'", root));
    for (auto& e :
         removeHits(hits, root, now, args.MaxAge, sem, log, &removed, &removedBytes, &skipped, &left))
      errs.AddError(e);
    if (skipped > 0) log.Info("ops.Cull: Skipped {} files that changed during the run.", skipped);
    if (left > 0)
      log.Warning("ops.Cull: Left {} matching files under '{}' in place: they could not be pinned, also when tried "
                  "once more.",
                  left, root);
    // Ended by the deadline: its end writes the line (a report would list files not removed).
    if (run::stopped()) run::awaitEnd();
    if (!errs.IsEmpty()) {
      log.Err("ops.Cull: Received error(s) while removing files: {}", errs.Error());
      removedBeforeFailure();
      return fail(errs.toError());
    }
  }

  if (args.SumReportDir) {
    if (run::stopped()) run::awaitEnd();  // no report is written after the deadline
    run::setPhase(fmt::format("writing the report into '{}'", *args.SumReportDir));
    if (auto ok = writeReport(args, *reportOwner, namePart, crit, hits, kept, log); !ok) {
      removedBeforeFailure();
      return ok;
    }
  }

  if (args.DryRun) {
    log.Info("ops.Cull: Would cull {} files from root path '{}' (DRY RUN).", matchingFiles, root);
  } else {
    log.Info("ops.Cull: Finished culling {} files from root path '{}'.", matchingFiles, root);
  }

  recordFigures();
  // Files that the run should have removed are still there: the run is not a success, though
  // nothing failed (the next run tries them again).
  if (left > 0) {
    run::Return(run::StatWarn,
                fmt::format("Culled {} of {} matching files under {}; {} could not be pinned, also when tried "
                            "once more, and are left for the next run.",
                            removed.load(), matchingFiles, run::resultText(root), left));
  }
  if (args.Check) {
    const std::string age = text::formatDuration(args.MaxAge);
    const run::Metric files{.Name = "matching_files",
                            .Value = matchingFiles,
                            .Warn = run::MetricRange::atLeast(uint64_t{1}),  // WARN from one matching file on
                            .Min = int64_t{0}};
    const run::Metric bytes{.Name = "matching_bytes", .Value = matchingBytes, .UOM = "B", .Min = int64_t{0}};
    const run::Metric keptFiles{.Name = "kept_files", .Value = kept.value_or(0), .Min = int64_t{0}};
    std::vector<const run::Metric*> perf{&files, &bytes};
    if (kept) perf.push_back(&keptFiles);
    if (matchingFiles > 0) {
      run::ReturnPerf(run::StatWarn,
                      fmt::format("There are {} matching files under {} older than {}.", matchingFiles,
                                  run::resultText(root), age),
                      perf);
    }
    run::ReturnPerf(
        run::StatOK,
        fmt::format("There are no matching files under {} older than {}.", run::resultText(root), age), perf);
  }
  return {};
}

}  // namespace crate_warden::ops::cull
