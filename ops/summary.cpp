// SPDX-License-Identifier: MIT
#include "ops/summary.hpp"

#include <sys/types.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "internal/validate.hpp"
#include "lib/paths/path_helpers.hpp"
#include "lib/sysinfo/disk_usage.hpp"
#include "lib/text/text.hpp"
#include "ops/id_lookup.hpp"
#include "ops/report_file.hpp"

namespace crate_warden::ops {
namespace {

// The directory part of a canonical path ("/" for a file at the top).
std::string dirOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  // A name without a slash lies in the working directory. "/stats.txt" has its slash at 0, where
  // substr would give an empty name, so "/" is returned instead; "/srv/stats.txt" gives "/srv".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Result<void> printReport(std::string_view report) {
  // The flush pushes the buffered text out now, so a full disk or closed pipe is reported here and
  // not lost at exit. The chain stops at the first call that fails.
  if (std::fwrite(report.data(), 1, report.size(), stdout) != report.size() ||
      std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0) {
    // errno is saved first because the calls after it may overwrite it. clearerr then drops the
    // stream's sticky error flag, so that later output to stdout is judged by itself.
    int e = errno;
    std::clearerr(stdout);
    return fail(sysError("write", "/dev/stdout", e));
  }
  return {};
}

}  // namespace

Result<void> Summary(std::string root, internal::Summary& args, logging::Logger& log) {
  log.Debug("ops.Summary: Rendering summary for root path '{}'.", root);

  // The group is resolved before anything is measured or created, so an unknown group leaves no
  // trace on disk.
  auto gid = lookupGroupId(args.Grp);
  if (!gid) {
    log.Err("ops.Summary: Received error looking up group '{}': {}", args.Grp, gid.error().text());
    return fail(gid.error());
  }

  // RealPath rewrites root in place; this copy keeps the path as it was given for the error
  // message.
  const std::string received = root;
  if (auto r = paths::RealPath(root); !r) {
    log.Err("ops.Summary: Received error canonizing root path '{}': {}", received, r.error().text());
    return r;
  }
  // Needs the canonical root from the step above: "/srv/chroot" becomes "/srv/stats.txt", its real
  // parent, with no link left in root for ".." to go astray on.
  if (!args.Fpath) args.Fpath = paths::cleanPath(root + "/../stats.txt");
  const std::string fpathReceived = *args.Fpath;
  if (auto r = paths::RealPath(*args.Fpath); !r) {
    log.Err("ops.Summary: Received error canonizing report file path '{}': {}", fpathReceived,
            r.error().text());
    return r;
  }
  // Runs once the default is filled in and both paths are canonical, so the values checked are the
  // ones used below.
  if (auto r = internal::Validate(args); !r) {
    log.Err("ops.Summary: Received error validating arguments: {}", r.error().text());
    return r;
  }

  summaryData data;
  auto usage = sysinfo::diskUsage(root);
  if (!usage) {
    log.Err("ops.Summary: Received error fetching disk usage statistics for path '{}': {}", root,
            usage.error().text());
    return fail(usage.error());
  }
  // Must be set before Sizes, which divides Usage.Used by the number of files to get the average.
  data.Usage = *usage;
  if (auto r = Sizes(data, root); !r) {
    log.Err("ops.Summary: Received error summarizing sizes: {}", r.error().text());
    return r;
  }
  // The report is rendered whole in memory before the file is opened, so a value that does not fit
  // its column leaves an old report untouched.
  fmt::memory_buffer report;
  if (auto r = renderSummary(data, text::nowTime(), report); !r) {
    log.Err("ops.Summary: Received error rendering template '{}': {}", root, r.error().text());
    return r;
  }

  const std::string& fpath = *args.Fpath;
  const std::string dir = dirOf(fpath);
  if (auto r = makeDirs(dir, 0700); !r) {
    log.Err("ops.Summary: Received error creating directory '{}': {}", dir, r.error().text());
    return r;
  }
  // A new file gets --mode less the file-creation mask; an existing one keeps its mode and owner.
  auto file = ReportFile::create(fpath, text::modeToUnix(args.Fmode));
  if (!file) {
    log.Err("ops.Summary: Received error opening file '{}' for writing: {}", fpath, file.error().text());
    return fail(file.error());
  }
  auto st = file->stat();
  if (!st) {
    log.Err("ops.Summary: Received error statting file '{}': {}", fpath, st.error().text());
    return fail(st.error());
  }
  // The owner just read is passed back, so only the group changes.
  if (auto r = file->chown(st->st_uid, *gid); !r) {
    log.Err("ops.Summary: Received error chowning to {}:{}: {}", st->st_uid, *gid, r.error().text());
    return r;
  }
  const std::string_view bytes(report.data(), report.size());
  // A close that fails reports a write that did not reach the file; it counts as the write's
  // failure, before anything is printed.
  auto written = file->write(bytes);
  if (written) written = file->close();
  if (!written) {
    log.Err("ops.Summary: Received error writing to file '{}': {}", fpath, written.error().text());
    return written;
  }
  // Printing comes last: if it fails, the error is returned although the file is already written.
  if (!args.Quiet) {
    if (auto r = printReport(bytes); !r) {
      log.Err("ops.Summary: Received error printing the summary: {}", r.error().text());
      return r;
    }
  }
  return {};
}

}  // namespace crate_warden::ops
