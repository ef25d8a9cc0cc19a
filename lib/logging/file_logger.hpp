// SPDX-License-Identifier: MIT
// Line destinations: StdLogger (standard streams) and FileLogger (a log file). Each message
// becomes one line "<header><prefix>[LEVEL] text\n", composed whole and written with one call.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include "lib/logging/destination.hpp"
#include "lib/logging/line_logger.hpp"

namespace crate_warden::logging {

/// Permission bits of a created log file (reduced by the umask).
inline constexpr mode_t logPerm = 0600;
/// Open flags of the log file: write-only, append, create.
inline constexpr int appendFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;

/// "" stays ""; otherwise trailing blanks are removed and exactly one is appended.
std::string normalizePrefix(std::string_view prefix);

/// The prefix handling and line composition the two line destinations share.
class LineDestination : public Destination {
 public:
  /// Stores the normalised prefix; a line logger already built takes it at once.
  Result<void> SetPrefix(std::string prefix) override;
  /// Writes "[LEVEL] text" as one line; nothing before Setup. Never fails.
  Result<void> logText(Level level, std::string_view text, const std::source_location& where) override;

  int LogFlags() const { return flags_; }

 protected:
  LineDestination(bool enableDebug, int lineFlags) : Destination(enableDebug), flags_(lineFlags) {}
  /// Builds the line logger over sink with the stored prefix and the line flags.
  void buildLineLogger(LineLogger::Sink sink);

 private:
  int flags_;
  mutable std::mutex mu_;  // guards line_ and orders prefix changes with its rebuilding
  std::shared_ptr<LineLogger> line_;
};

/// Lines on the standard streams. With both streams on a line goes to standard output and then
/// to standard error; with neither on it goes to standard error alone, so the fallback never
/// touches standard output (which carries the result line) and never ends the process.
class StdLogger : public LineDestination {
 public:
  StdLogger(bool enableDebug, int lineFlags, bool enableStdOut, bool enableStdErr, int stdoutFd = 1,
            int stderrFd = 2)
      : LineDestination(enableDebug, lineFlags),
        EnableStdOut(enableStdOut),
        EnableStdErr(enableStdErr),
        stdoutFd_(stdoutFd),
        stderrFd_(stderrFd) {}

  const bool EnableStdOut;
  const bool EnableStdErr;

  Result<void> Setup() override;
  Result<void> Shutdown() override { return {}; }
  std::string_view typeName() const override { return "*logging.StdLogger"; }

 private:
  int stdoutFd_, stderrFd_;
};

/// Lines appended to a file, created 0600 when missing.
class FileLogger : public LineDestination {
 public:
  FileLogger(bool enableDebug, int lineFlags, std::string path)
      : LineDestination(enableDebug, lineFlags), Path(std::move(path)) {}
  ~FileLogger() override;

  const std::string Path;

  /// Opens Path for appending (replacing and closing an earlier handle) and builds the line
  /// logger; returns the opening error.
  Result<void> Setup() override;
  /// Closes the file. Closed already: no error; never set up: "invalid argument" (EINVAL).
  /// Lines logged afterwards are dropped.
  Result<void> Shutdown() override;
  std::string_view typeName() const override { return "*logging.FileLogger"; }

 private:
  // Guards fd_: a line is written, and the file closed or replaced, under it.
  std::mutex fdMu_;
  int fd_ = -1;
  bool setUp_ = false;
};

}  // namespace crate_warden::logging
