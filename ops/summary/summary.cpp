// SPDX-License-Identifier: MIT
#include "ops/summary/summary.hpp"

#include <sys/types.h>

#include <cerrno>
#include <cstdio>

#include <re2/re2.h>

#include <fmt/format.h>

#include "lib/accounts/account_homes.hpp"
#include "lib/logging/status_line.hpp"
#include "lib/path_helpers/path_helpers.hpp"
#include "lib/paths/name_pattern.hpp"
#include "lib/sysinfo/disk_usage.hpp"
#include "lib/sysinfo/users.hpp"
#include "lib/text/saturating.hpp"
#include "lib/text/text.hpp"
#include "ops/progress.hpp"
#include "ops/report_file.hpp"
#include "ops/summary/sizes.hpp"

namespace crate_warden::ops::summary {
namespace {

// The report and one added newline go out through the stdio buffer, and the flush is part of the
// check, so a full disk or closed pipe behind stdout is reported here instead of being lost at
// exit. An empty report still prints the newline, since writing 0 of 0 bytes passes the first
// test.
Result<void> printReport(std::string_view report) {
  logging::beforeStandardWrite();
  if (std::fwrite(report.data(), 1, report.size(), stdout) != report.size() ||
      std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0) {
    // errno is saved before any further call can change it. Clearing the stream's error flag keeps
    // this failure from showing up in a later ferror check on stdout.
    int e = errno;
    std::clearerr(stdout);
    return fail(sysError("write", "/dev/stdout", e));
  }
  return {};
}

// The accounts and their homes of --per-account, found before the tree is measured.
Result<void> findAccounts(const std::string& root, const internal::Summary& args,
                          std::vector<accountUsage>& accounts, std::vector<std::vector<std::string>>& homes,
                          logging::Logger& log) {
  auto usrPtrn = paths::compileNamePattern(args.UsrPtrn);
  if (!usrPtrn) return fail(usrPtrn.error());
  auto found = accounts::accountHomes(**usrPtrn, root, log);
  if (!found) {
    log.Err("ops.Summary: Received error getting usernames: {}", found.error().text());
    return fail(found.error());
  }
  // Both vectors grow in step, so homes[i] holds the directories of accounts[i]; SizesPerAccount
  // and RstatsPerAccount pair them by that index alone.
  for (auto& a : *found) {
    // The zeros matter with --rstats: RstatsPerAccount adds each home's counts onto them. An empty
    // newest means that no time has been found yet.
    accounts.push_back({a.name, 0, 0, std::nullopt});
    homes.push_back(std::move(a.roots));
  }
  return {};
}

// The sizes under the root and below the accounts' homes: CephFS's recursive statistics with
// --rstats, a walk of the tree otherwise.
Result<void> measureTree(summaryData& data, const std::string& root, const internal::Summary& args,
                         std::vector<accountUsage>& accounts,
                         const std::vector<std::vector<std::string>>& homes, logging::Logger& log) {
  // Rstats goes first because it refuses a root that is not on CephFS, before any home is read.
  if (args.Rstats) {
    if (auto r = Rstats(data, root); !r) {
      log.Err("ops.Summary: Received error reading the recursive statistics of '{}': {}", root,
              r.error().text());
      return r;
    }
    // Called without --per-account too: both vectors are then empty, so the loop inside does
    // nothing and succeeds.
    if (auto r = RstatsPerAccount(accounts, homes); !r) {
      log.Err("ops.Summary: Received error reading the recursive statistics of an account's home: {}",
              r.error().text());
      return r;
    }
  } else if (auto r =
                 [&] {
                   // The lambda bounds the progress object's life to the walk: it is destroyed
                   // before the result is tested, and so before any of the log lines below.
                   // Neither call names a pool, so the walk uses the shared one.
                   OpProgress progress("");
                   return args.PerAccount ? SizesPerAccount(data, root, accounts, homes) : Sizes(data, root);
                 }();
             !r) {
    log.Err("ops.Summary: Received error summarizing sizes: {}", r.error().text());
    return r;
  }
  // Sums stop at the largest value instead of wrapping, so a saturated total is a lower bound.
  // That earns a warning, not a failure, and the average is unaffected because it is derived from
  // the used bytes, not from this total.
  if (text::saturated(data.TotalSize)) {
    log.Warning("ops.Summary: The sizes under '{}' add up to {} bytes or more, the most a total holds.", root,
                data.TotalSize);
  }
  return {};
}

void recordFigures(const summaryData& data, const std::vector<accountUsage>& accounts,
                   const internal::Summary& args, run::FigureSink& figures) {
  // A filesystem that gives no usage (S3 through FUSE) has no figure of it: a placeholder would
  // read as 16 EiB free.
  if (data.Usage.Known) {
    figures.record("storage_capacity_bytes", "The capacity of the filesystem holding the root.",
                   data.Usage.Total);
    figures.record("storage_used_bytes", "The used bytes of the filesystem holding the root.",
                   data.Usage.Used);
    figures.record("storage_free_bytes", "The free bytes of the filesystem holding the root.",
                   data.Usage.Free);
  }
  figures.record("storage_directories", "Directories under the root, the root included.", data.NumDirs);
  // --rstats counts what CephFS counts: every object that is not a directory.
  figures.record("storage_files",
                 args.Rstats ? "Objects under the root that are not directories (CephFS's recursive count)."
                             : "Regular files under the root.",
                 data.NumFiles);
  figures.record("storage_size_bytes", "The sizes of every object under the root, added up.", data.TotalSize);
  // Leaves the account figures out altogether, rather than recording them without samples.
  if (!args.PerAccount) return;
  run::AccountFigure files{"account_files",
                           args.Rstats
                               ? "Objects below the account's homes that are not directories (CephFS's "
                                 "recursive count)."
                               : "Regular files below the account's homes.",
                           {}};
  run::AccountFigure bytes{
      "account_bytes", "The sizes of the objects below the account's homes, added up.", {}};
  // An account with no files still gets its samples, with the value 0.
  for (const auto& a : accounts) {
    files.samples.emplace_back(a.name, a.files);
    bytes.samples.emplace_back(a.name, a.bytes);
  }
  figures.recordAccount(std::move(files));
  figures.recordAccount(std::move(bytes));
}

// Writes the report to fpath: a new file gets --mode less the file-creation mask; an existing
// one lends its mode and owner. Only the group is the one asked for. A failure is logged by
// the step that failed.
Result<void> writeReport(const std::string& fpath, std::string_view bytes, const internal::Summary& args,
                         gid_t gid, logging::Logger& log) {
  ReportWriteOptions opt;
  opt.dirCreateMode = 0700;
  opt.createMode = text::modeToUnix(args.Fmode);
  opt.keepExisting = true;
  opt.gid = gid;
  auto written = writeReportFile(fpath, bytes, opt);
  if (written) return {};
  const ReportError& e = written.error();
  // The step only selects the message; whichever it was, the same error is returned after the
  // switch. With no default label, a compiler that checks enum switches can point out a step added
  // later.
  switch (e.step) {
    case ReportStep::Dir:
    case ReportStep::DirChmod:
    case ReportStep::DirChown:
      log.Err("ops.Summary: Received error creating directory '{}': {}", path_helpers::dirName(fpath),
              e.error.text());
      break;
    case ReportStep::Open:
    case ReportStep::Chmod:
      log.Err("ops.Summary: Received error opening file '{}' for writing: {}", fpath, e.error.text());
      break;
    case ReportStep::Stat:
      log.Err("ops.Summary: Received error statting file '{}': {}", fpath, e.error.text());
      break;
    case ReportStep::Chown:
      // Only a group is set in the options above, so the uid shown has to come from the error
      // itself.
      log.Err("ops.Summary: Received error chowning to {}:{}: {}", e.uid, e.gid, e.error.text());
      break;
    case ReportStep::Render:
    case ReportStep::Write:
      // A close that fails reports a write that did not reach the file: the write's failure.
      log.Err("ops.Summary: Received error writing to file '{}': {}", fpath, e.error.text());
      break;
  }
  return fail(e.error);
}

}  // namespace

// Has to run before Summary, with the same args: it fills in args.Fpath when none was given, and
// Summary dereferences that without a check. The group is looked up here as well, so an unknown
// one ends the run before a long walk.
Result<SummaryStart> startSummary(const std::string& root, internal::Summary& args, run::Context& ctx) {
  logging::Logger& log = ctx.log;
  log.Debug("ops.Summary: Rendering summary for root path '{}'.", root);

  auto gid = sysinfo::lookupGroupId(args.Grp);
  if (!gid) {
    log.Err("ops.Summary: Received error looking up group '{}': {}", args.Grp, gid.error().text());
    return fail(gid.error());
  }
  // The root is copied because RealPath rewrites its argument in place; the messages below can
  // still name the path as the caller gave it.
  SummaryStart start{.root = root, .gid = *gid};
  ctx.deadline.setPhase(fmt::format("measuring '{}'", root));
  if (auto r = path_helpers::RealPath(start.root); !r) {
    log.Err("ops.Summary: Received error canonizing root path '{}': {}", root, r.error().text());
    return fail(r.error());
  }
  // Built from the canonical root, so the default lies beside the real directory even when the
  // root was given as a link: /srv/chroot gives /srv/chroot/../stats.txt, which is /srv/stats.txt.
  // That is outside the measured tree, so an earlier report is not counted.
  if (!args.Fpath) args.Fpath = path_helpers::cleanPath(start.root + "/../stats.txt");
  // Kept for the error message, since the next call works on args.Fpath itself.
  const std::string fpathReceived = *args.Fpath;
  if (auto r = path_helpers::RealPath(*args.Fpath); !r) {
    log.Err("ops.Summary: Received error canonizing report file path '{}': {}", fpathReceived,
            r.error().text());
    return fail(r.error());
  }
  return start;
}

Result<run::Outcome> Summary(const SummaryStart& start, const internal::Summary& args, run::Context& ctx) {
  logging::Logger& log = ctx.log;
  const std::string& root = start.root;
  summaryData data;
  auto usage = sysinfo::diskUsage(root);
  if (!usage) {
    log.Err("ops.Summary: Received error fetching disk usage statistics for path '{}': {}", root,
            usage.error().text());
    return fail(usage.error());
  }
  // Must be set before measureTree, which divides the used bytes by the number of files: 30000
  // used bytes and 3 files give an average of 10000.
  data.Usage = *usage;
  std::vector<accountUsage> accounts;
  std::vector<std::vector<std::string>> homes;
  if (args.PerAccount) {
    if (auto r = findAccounts(root, args, accounts, homes, log); !r) return fail(r.error());
  }
  if (auto r = measureTree(data, root, args, accounts, homes, log); !r) return fail(r.error());
  // Recorded ahead of rendering and writing, so the figures are already in the sink if one of
  // those steps fails.
  recordFigures(data, accounts, args, ctx.figures);

  fmt::memory_buffer report;
  // Read once, so that the summary and the account table refer to the same moment.
  const text::Time now = text::nowTime();
  if (auto r = renderSummary(data, now, report); !r) {
    log.Err("ops.Summary: Received error rendering template '{}': {}", root, r.error().text());
    return fail(r.error());
  }
  // The table is appended to the same buffer. Its heading follows the source of the times: the
  // recursive change time of the homes with --rstats, the latest modification time of a regular
  // file after a walk.
  if (args.PerAccount)
    renderAccountTable(accounts, args.Rstats ? "Newest change (rctime)" : "Newest file", now, report);

  const std::string& fpath = *args.Fpath;
  // A view into the buffer, not a copy: nothing may be appended to report from here on. The file
  // and stdout get the same bytes, apart from the newline printReport adds.
  const std::string_view bytes(report.data(), report.size());
  ctx.deadline.setPhase(fmt::format("writing the report '{}'", fpath));
  if (auto r = writeReport(fpath, bytes, args, start.gid, log); !r) return fail(r.error());
  // The file comes first, so a failed print ends the run with an error although the report has
  // already been written.
  if (!args.Quiet) {
    if (auto r = printReport(bytes); !r) {
      log.Err("ops.Summary: Received error printing the summary: {}", r.error().text());
      return fail(r.error());
    }
  }
  return run::Outcome::completed();
}

}  // namespace crate_warden::ops::summary
