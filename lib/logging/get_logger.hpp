// SPDX-License-Identifier: MIT
// GetLogger: the automatic choice of destination (journal, syslog, log file, standard streams).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/logging/journal_logger.hpp"
#include "lib/logging/logger.hpp"
#include "lib/logging/syslog_logger.hpp"

namespace crate_warden::logging {

/// Where GetLogger looks; the defaults are the system's places, tests point them at fixtures.
struct LoggerEnvironment {
  /// Connected to decide whether the journal is there.
  std::string journalSocket{kJournalSocket};
  /// Syslog is chosen when this exists (links followed) and is not a regular file.
  std::string devLog = "/dev/log";
  SyslogOptions syslog;
};

/// The log paths used when a caller passes none.
inline const std::vector<std::string> kDefaultLogPaths{"/var/log/cratewarden/cratewarden.log",
                                                       "~/logs/cratewarden.log"};

/// The destination GetLogger picked and why.
struct ChosenLogger {
  std::unique_ptr<Logger> logger;
  LogType type = LogUndefined;
};

/// Chooses, builds, names (prefix) and sets up one destination:
///  1. the journal when a datagram socket connects to env.journalSocket;
///  2. else syslog when env.devLog exists and is not a regular file;
///  3. else the first of logPaths (canonicalised; its directory created when missing) that can
///     be opened for appending with mode 0600; kDefaultLogPaths when logPaths is empty;
///  4. else the standard-stream destination with both streams off (lines on standard error).
/// Then logs at debug level "logger initialized of type <type> with prefix <prefix>".
/// Errors: metadata of an existing env.devLog unreadable; the destination's Setup failed.
Result<ChosenLogger> GetLogger(bool enableDebug, std::string_view prefix, int lineFlags,
                               std::vector<std::string> logPaths, const LoggerEnvironment& env = {});

/// The probe of a log path: opened write-only, append, create (0600), then closed at once.
Result<void> testOpen(const std::string& path);

}  // namespace crate_warden::logging
