// SPDX-License-Identifier: MIT
// The metrics file (--metrics-file): the figures of one run in the Prometheus text exposition
// format, for node_exporter's textfile collector. Every sample carries the subcommand as its
// "command" label; every metric has its HELP and TYPE lines. The file is replaced through the
// report writer (temporary file in the same directory, flushed, renamed over the name), so the
// collector never reads half a file, and it is written after a failed run too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.hpp"
#include "run/figures.hpp"

namespace crate_warden::ops {

/// One run as the metrics file tells it.
struct RunRecord {
  std::string command;         // the subcommand's primary name
  int status = 0;              // the exit status, 0 to 3
  double startSeconds = 0;     // start, seconds since the epoch
  double durationSeconds = 0;  // wall-clock length
  /// The end of the last run that did not end UNKNOWN, as the number's text; absent when no run
  /// is known to have succeeded.
  std::optional<std::string> lastSuccess;
  std::vector<run::Figure> figures;
  /// Per-account figures, after the others; an account name is escaped as a label value.
  std::vector<run::AccountFigure> accountFigures = {};
};

/// The file's text.
std::string renderMetrics(const RunRecord& run);

/// The value of crate_warden_last_success_timestamp_seconds for command in the text of an
/// earlier metrics file, in the file's number form; absent when it has none, or when it is not
/// a finite number at most nowSeconds.
std::optional<std::string> lastSuccessIn(std::string_view text, std::string_view command, double nowSeconds);

/// Writes the metrics file at path (mode 0644) for a run that ends now: a run that ended UNKNOWN
/// keeps the last success of the file it replaces; any other sets it to now. The path is
/// resolved as an administrator's path (lib/safefs/admin_path); an object at it that is not a
/// regular file is an error and stays as it is.
Result<void> writeMetricsFile(const std::string& path, RunRecord run, double nowSeconds);

}  // namespace crate_warden::ops
