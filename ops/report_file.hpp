// SPDX-License-Identifier: MIT
// The one writer every report goes through: cull's JSON report, the permissions report and the
// storage summary. No operation opens its report file itself.
//
// A report's directory may lie where a customer can write (an administrator hands a customer its
// cull reports), so nothing the writer creates, changes or writes follows a symbolic link:
//   1. the report directory is resolved from "/" one component at a time, its missing parents
//      and itself created beneath the directory held before them (lib/safefs/admin_path: a
//      link is followed only when root owns it and its directory, and no customer's directory
//      leads to another user's), and its mode and owner are set through its descriptor;
//   2. the report is written to a new temporary file in that directory
//      (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600), streamed in the pieces its renderer hands over,
//      given its mode and owner through the descriptor, flushed and closed. An append-only
//      directory is refused first: a temporary file there could neither take the report's name
//      nor be removed;
//   3. the temporary file is renamed over the report's name with renameat: a link or any other
//      non-directory planted at the name is replaced, never followed or written through.
// Nothing cut short looks complete: on any failure the temporary file is removed and the old
// report, if any, is left as it was; so it is when the run reaches its deadline while the report
// is being written.
//
// writeReportFile says which step failed, so that every operation can attach its own message.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

#include "errs/error.hpp"

namespace crate_warden::ops {

/// Where a renderer puts a report: one piece after the other, each written to the file before
/// the renderer makes the next, so a report costs the memory of the pieces in flight, not of
/// the whole document. A failed write is returned; the renderer stops and returns it.
using ReportSink = std::function<Result<void>(std::string_view piece)>;
/// Renders a whole report into the sink.
using ReportRenderer = std::function<Result<void>(const ReportSink& sink)>;

/// What writeReportFile does besides writing.
struct ReportWriteOptions {
  /// The mode of the report directory and of its missing parents when they are created,
  /// reduced by the file-creation mask.
  mode_t dirCreateMode = 0700;
  /// When set, the report directory's mode is set to exactly this.
  std::optional<mode_t> dirMode;
  /// When either is set, the report directory's owner and group are changed (the other kept).
  std::optional<uid_t> dirUid;
  std::optional<gid_t> dirGid;

  /// The permission bits of a new report, reduced by the file-creation mask.
  mode_t createMode = 0600;
  /// When set, an object at the report's name that is not a regular file is an error (Open)
  /// instead of being replaced.
  bool regularOnly = false;
  /// When set, an existing regular file at the report's name lends the new report its mode,
  /// owner and group (each unless given below). A link or another object there lends nothing.
  bool keepExisting = false;
  /// When set, the report's mode is exactly this.
  std::optional<mode_t> mode;
  /// The report's owner and group; unset, the kept ones or else the process's.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;

  /// Written as part of the run's end (the metrics file): still written after the deadline,
  /// when every other report write is refused (ECANCELED) and its temporary file removed.
  bool atEnd = false;
};

/// The step of writeReportFile that failed.
enum class ReportStep {
  Dir,       // creating the report directory or its parents, opening the directory
  DirChmod,  // "chmod <dir>: <cause>"
  DirChown,  // "chown <dir>: <cause>"
  Open,      // creating the temporary file; a directory at the report's name ("open <path>: …")
  Stat,      // reading the metadata of the object at the name or of the new file ("stat <path>: …")
  Render,    // the renderer failed by itself (nothing else than a write)
  Write,     // writing, flushing, closing or renaming over the name ("write|close|rename <path>: …")
  Chmod,     // "chmod <path>: <cause>"
  Chown,     // "chown <path>: <cause>"
};

struct ReportError {
  ReportStep step;
  Error error;
  /// For DirChown and Chown: the owner and group that were asked for.
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

/// Writes the report at path (see the top of this file). Messages name path (or its directory
/// for the directory's steps), never the temporary file. The first failure ends it.
std::expected<void, ReportError> writeReportFile(const std::string& path, const ReportRenderer& render,
                                                 const ReportWriteOptions& options);
/// The same for a report already rendered whole.
std::expected<void, ReportError> writeReportFile(const std::string& path, std::string_view data,
                                                 const ReportWriteOptions& options);

}  // namespace crate_warden::ops
