// SPDX-License-Identifier: MIT
// cull: search, removal (ops/cull/remove.cpp), report (ops/cull/report.cpp), result.
#include "ops/cull/cull.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include <fmt/format.h>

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
#include "run/context.hpp"
#include "run/figures.hpp"
#include "run/funcs.hpp"
#include "run/outcome.hpp"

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

// What the search found: the hits (sorted by path, as the search hands them over: the removal
// batches and the report rely on it; empty when the run needs only their count), their count
// and bytes, and with --keep-newest the old files its guard keeps.
struct Found {
  std::vector<paths::FsSearchResult> hits;
  uint64_t files = 0, bytes = 0;
  std::optional<uint64_t> kept;
  uint64_t keptDirs = 0;
};

// Searches for what crit matches, as the run needs it (see listsFiles); the search's errors end
// the run (logged).
Result<Found> findOld(const paths::FsSearchCriteria& crit, const internal::Cull& args,
                      workers::Semaphore& sem, OpProgress& progress, logging::Logger& log) {
  multierr::MultiError errs;
  Found found;
  if (args.KeepNewest > 0) {
    SeriesOutcome series = searchSeries(crit, args.KeepNewest, listsFiles(args), sem, &progress.hits);
    for (const auto& e : series.errors) errs.AddError(e);
    found.hits = std::move(series.removable);
    found.files = series.removableFiles;
    found.bytes = series.removableBytes;
    found.kept = series.keptFiles;
    found.keptDirs = series.keptDirs;
  } else if (listsFiles(args)) {
    paths::FsSearchOutcome searched = paths::SearchFsPaths(crit, &sem, nullptr, &progress.hits);
    for (const auto& e : searched.errors) errs.AddError(e);
    found.hits = std::move(searched.hits);
    found.files = found.hits.size();
    for (const auto& hit : found.hits) text::addTo(found.bytes, hit.Size);
  } else {
    countHits(crit, sem, progress.hits, found.files, found.bytes, errs);
  }
  if (!errs.IsEmpty()) {
    log.Err("ops.Cull: Received error(s) while building file list: {}", errs.Error());
    return fail(errs.toError());
  }
  log.Debug("ops.Cull: Found {} matching files.", found.files);
  if (text::saturated(found.bytes)) {
    log.Warning(
        "ops.Cull: The sizes of the matching files add up to {} bytes or more, the most a total holds.",
        found.bytes);
  }
  if (found.kept) {
    log.Info("ops.Cull: Kept {} old files, the newest of {} directories (--keep-newest {}).", *found.kept,
             found.keptDirs, args.KeepNewest);
  }
  return found;
}

// A step's end of the run, for the operation to return; none lets the run go on.
using End = std::optional<Result<run::Outcome>>;

// The steps of a run after its search: the removal, the report, the figures and the answer.
// Kept in the run's context with what the deadline's hooks read (see hookDeadline): a run that
// reaches its deadline says from the watchdog's thread how far it got, while the removals may
// go on after the operation has returned.
class Culling {
 public:
  // progress: the status line the search began.
  Culling(std::string root, const internal::Cull& args, Found found, std::unique_ptr<OpProgress> progress,
          run::Context& ctx)
      : root_(std::move(root)),
        args_(args),
        found_(std::move(found)),
        ctx_(ctx),
        log_(ctx.log),
        progress_(std::move(progress)) {}
  Culling(const Culling&) = delete;
  Culling& operator=(const Culling&) = delete;

  // Registers the deadline's hooks, kept in ctx after this (and so let go of before it).
  void hookDeadline() {
    ctx_.onDeadline([this] { onDeadline(); });
    ctx_.afterDeadline([this] { return afterDeadline(); });
  }

  // Removes the hits.
  End removeOld(const text::Time& now, workers::Semaphore& sem) {
    ctx_.deadline.setPhase(fmt::format("removing files under '{}'", root_));
    multierr::MultiError errs;
    for (auto& e : removeHits(found_.hits, root_, now, args_.MaxAge, sem, log_, &removed_, &removedBytes_,
                              &skipped_, &left_))
      errs.AddError(e);
    if (skipped_ > 0) log_.Info("ops.Cull: Skipped {} files that changed during the run.", skipped_);
    if (left_ > 0)
      log_.Warning(
          "ops.Cull: Left {} matching files under '{}' in place: they could not be pinned, also when tried "
          "once more.",
          left_, root_);
    // Ended by the deadline: its end writes the line (a report would list files not removed).
    if (ctx_.deadline.stopped()) return run::Outcome::stopped();
    if (!errs.IsEmpty()) {
      log_.Err("ops.Cull: Received error(s) while removing files: {}", errs.Error());
      removedBeforeFailure();
      return fail(errs.toError());
    }
    return std::nullopt;
  }

  End report(const ReportOwner& owner, std::string_view namePart, const paths::FsSearchCriteria& crit) {
    if (ctx_.deadline.stopped()) return run::Outcome::stopped();  // no report is written after the deadline
    ctx_.deadline.setPhase(fmt::format("writing the report into '{}'", *args_.SumReportDir));
    if (auto ok = writeReport(args_, owner, namePart, crit, found_.hits, found_.kept, log_); !ok) {
      removedBeforeFailure();
      return fail(ok.error());
    }
    return std::nullopt;
  }

  // The last log line, the figures and the answer of a run that got through.
  run::Outcome finish() {
    if (args_.DryRun) {
      log_.Info("ops.Cull: Would cull {} files from root path '{}' (DRY RUN).", found_.files, root_);
    } else {
      log_.Info("ops.Cull: Finished culling {} files from root path '{}'.", found_.files, root_);
    }
    recordFigures();
    return answer();
  }

 private:
  // The figures of the run (the metrics file) hold also when a later step fails.
  void recordFigures() {
    run::FigureSink& fig = ctx_.figures;
    fig.record("matching_files", "Files that matched the pattern and were older than the age.", found_.files);
    fig.record("matching_bytes", "The size of the matching files.", found_.bytes);
    fig.record("removed_files", "Files this run removed.", uint64_t{removed_.load()});
    fig.record("removed_bytes", "The size of the files this run removed.", removedBytes_);
    fig.record("skipped_changed_files",
               "Matching files this run skipped because they changed during the run (moved, replaced, "
               "removed or written again).",
               uint64_t{skipped_});
    if (!args_.DryRun)
      fig.record("left_changed_files",
                 "Matching files this run left in place: unchanged, they could not be pinned, also when "
                 "tried once more.",
                 uint64_t{left_});
    if (found_.kept) {
      fig.record("kept_files",
                 "Files older than the age that --keep-newest kept, as the newest of their directory.",
                 *found_.kept);
    }
  }

  // A run that fails after removing files still says how many it removed: the report that
  // would list them may be the step that failed.
  void logRemoved() {
    if (!args_.DryRun)
      log_.Info("ops.Cull: Culled {} of {} matching files from root path '{}' before the failure.",
                removed_.load(), found_.files, root_);
  }
  void removedBeforeFailure() {
    recordFigures();
    logRemoved();
  }

  // At the deadline: how far it got. Removals that the storage held at the deadline finish when
  // it answers again (the caller has had its answer): the log and the metrics file say how
  // many, and the final count.
  void onDeadline() {
    removedAtDeadline_ = removed_.load();
    logRemoved();
    if (!args_.DryRun)
      ctx_.figures.record("removed_files", "Files this run removed.", removedAtDeadline_.load());
  }
  bool afterDeadline() {
    const uint64_t all = removed_.load();
    if (all == removedAtDeadline_.load()) return false;
    log_.Info(
        "ops.Cull: {} removals in flight at the deadline completed afterwards: culled {} of {} matching "
        "files "
        "from root path '{}' in all.",
        all - removedAtDeadline_.load(), all, found_.files, root_);
    ctx_.figures.record("removed_files", "Files this run removed.", all);
    return true;
  }

  run::Outcome answer() const {
    // Files that the run should have removed are still there: the run is not a success, though
    // nothing failed (the next run tries them again).
    if (left_ > 0) {
      return run::Outcome::answer(
          run::StatWarn,
          fmt::format("Culled {} of {} matching files under {}; {} could not be pinned, also when "
                      "tried once more, and are left for the next run.",
                      removed_.load(), found_.files, run::resultText(root_), left_));
    }
    if (!args_.Check) return run::Outcome::completed();
    const std::string age = text::formatDuration(args_.MaxAge);
    std::vector<run::Metric> perf{
        {.Name = "matching_files",
         .Value = found_.files,
         .Warn = run::MetricRange::atLeast(uint64_t{1}),  // WARN from one matching file on
         .Min = int64_t{0}},
        {.Name = "matching_bytes", .Value = found_.bytes, .UOM = "B", .Min = int64_t{0}},
    };
    if (found_.kept) perf.push_back({.Name = "kept_files", .Value = *found_.kept, .Min = int64_t{0}});
    if (found_.files > 0) {
      return run::Outcome::perf(run::StatWarn,
                                fmt::format("There are {} matching files under {} older than {}.",
                                            found_.files, run::resultText(root_), age),
                                std::move(perf));
    }
    return run::Outcome::perf(
        run::StatOK,
        fmt::format("There are no matching files under {} older than {}.", run::resultText(root_), age),
        std::move(perf));
  }

  const std::string root_;
  const internal::Cull& args_;  // the run's options, which live as long as the run
  const Found found_;
  run::Context& ctx_;
  logging::Logger& log_;
  std::unique_ptr<OpProgress> progress_;
  std::atomic<uint64_t>& removed_ = progress_->done;  // the status line shows it as it grows
  uint64_t removedBytes_ = 0;
  std::size_t skipped_ = 0, left_ = 0;
  std::atomic<uint64_t> removedAtDeadline_{0};
};

}  // namespace

Result<text::Time> startCull(const std::string& root, run::Context& ctx) {
  const text::Time now = text::nowTime();
  ctx.log.Info("ops.Cull: Now culling root path '{}'.", root);
  return now;
}

Result<run::Outcome> Cull(const std::string& root, internal::Cull& args, const text::Time& now,
                          run::Context& ctx) {
  logging::Logger& log = ctx.log;
  workers::Semaphore sem(args.Workers);
  auto compiled = paths::compileNamePattern(args.FilePtrn);
  if (!compiled) {
    log.Err("ops.Cull: Received error compiling filename pattern '{}': {}", args.FilePtrn,
            compiled.error().text());
    return fail(compiled.error());
  }
  std::optional<ReportOwner> reportOwner;
  if (args.SumReportDir) {
    auto owner = prepareReport(args, log);
    if (!owner) return fail(owner.error());
    reportOwner = *owner;
  }
  ctx.deadline.setPhase(fmt::format("searching '{}'", root));
  // An unmounted backup volume would otherwise read as a tree with nothing to cull.
  if (auto ok = path_helpers::RequireRoot(root); !ok) {
    log.Err("ops.Cull: Received error reading root path '{}': {}", root, ok.error().text());
    return fail(ok.error());
  }

  auto progress = std::make_unique<OpProgress>("removed");
  const paths::FsSearchCriteria crit =
      paths::backupFilesOlderThan(root, std::move(*compiled), args.MaxAge, now);
  auto found = findOld(crit, args, sem, *progress, log);
  if (!found) return fail(found.error());

  std::string_view namePart;
  if (args.Check) {
    args.DryRun = true;
    namePart = "chk";
  }
  Culling& culling = ctx.keep<Culling>(root, args, std::move(*found), std::move(progress), ctx);
  culling.hookDeadline();
  if (!args.DryRun) {
    if (auto end = culling.removeOld(now, sem)) return std::move(*end);
  }
  if (args.SumReportDir) {
    if (auto end = culling.report(*reportOwner, namePart, crit)) return std::move(*end);
  }
  return culling.finish();
}

}  // namespace crate_warden::ops::cull
