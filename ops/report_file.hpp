// SPDX-License-Identifier: MIT
// The one writer every report goes through. A report is rendered whole into memory first; only
// then is its file created or truncated and written, and its mode and owner are set through the
// open descriptor (no second lookup of the path between writing and setting them).
//
// Report files and directories are the administrator's paths (options and defaults), not objects
// found by a walk, so they are opened by path and symbolic links in them are followed.
//
// Each step is a call of its own so that every operation can attach its own message to the step
// that failed; writeReportFile runs the usual sequence in one call and says which step failed.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

#include "errs/error.hpp"

namespace crate_warden::ops {

/// Creates dir and its missing parents, each with mode reduced by the process's file-creation
/// mask; an existing directory is fine. "mkdir <path>: not a directory" when something else is
/// in the way; other failures read "mkdir <path>: <cause>" for the directory that failed.
Result<void> makeDirs(std::string_view dir, mode_t mode);

/// An open report file. Closed (a close error ignored) on destruction unless close() was called.
class ReportFile {
 public:
  /// Opens path for writing (O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC|O_NOCTTY): a new file gets mode
  /// reduced by the file-creation mask; an existing one is truncated and keeps its mode and
  /// owner. Errors read "open <path>: <cause>".
  ///
  /// A report cut short must not look complete: when a write or the close fails, the file is
  /// removed if this call created it, and left empty otherwise.
  static Result<ReportFile> create(std::string path, mode_t mode);

  ReportFile(ReportFile&& o) noexcept;
  ReportFile& operator=(ReportFile&& o) noexcept;
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  ~ReportFile();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  /// Writes all of data, retrying short and interrupted writes. A write that makes no progress
  /// is ENOSPC. Errors read "write <path>: <cause>".
  Result<void> write(std::string_view data);
  /// The open file's metadata. Errors read "stat <path>: <cause>".
  Result<struct ::stat> stat() const;
  /// Sets the mode (permission bits, set-user-id, set-group-id, sticky) exactly, without the
  /// file-creation mask. Errors read "chmod <path>: <cause>".
  Result<void> chmod(mode_t mode);
  /// Changes owner and group (-1 keeps one), retried while interrupted by a signal.
  /// Errors read "chown <path>: <cause>".
  Result<void> chown(uid_t uid, gid_t gid);
  /// Closes the file; a failed close (a delayed write error) reads "close <path>: <cause>".
  Result<void> close();

 private:
  ReportFile(int fd, std::string path, bool created) : fd_(fd), path_(std::move(path)), created_(created) {}
  /// Empties the file (through the descriptor while it is open) and removes it when this
  /// object created it and the path still names it.
  void discard();
  int fd_ = -1;
  std::string path_;
  bool created_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

/// Sets the mode of the directory (or other object) at path exactly, following links; the change
/// goes through a descriptor of the opened object. Errors read "chmod <path>: <cause>".
Result<void> chmodPath(const std::string& path, mode_t mode);
/// Changes owner and group of path (-1 keeps one), following links, retried while interrupted.
/// Errors read "chown <path>: <cause>".
Result<void> chownPath(const std::string& path, uid_t uid, gid_t gid);

/// What writeReportFile does besides writing.
struct ReportWriteOptions {
  /// When set, the file's missing parent directories are created with this mode (reduced by
  /// the file-creation mask).
  std::optional<mode_t> parentMode;
  /// The permission bits of a new file, reduced by the file-creation mask.
  mode_t createMode = 0600;
  /// When set, the file's mode is set to exactly this after writing.
  std::optional<mode_t> mode;
  /// When either is set, the file's owner and group are changed after the mode (the other kept).
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
};

/// The step of writeReportFile that failed.
enum class ReportStep {
  Parents,  // creating the parent directories
  Write,    // opening, writing or closing the file
  Chmod,
  Chown,
};

struct ReportError {
  ReportStep step;
  Error error;
};

/// Creates the parents (when asked), creates or truncates path, writes data, sets the mode and
/// the owner through the descriptor (when asked) and closes the file. The first failure ends it.
std::expected<void, ReportError> writeReportFile(const std::string& path, std::string_view data,
                                                 const ReportWriteOptions& options);
/// The same with the document in consecutive pieces, written one after the other.
std::expected<void, ReportError> writeReportFile(const std::string& path,
                                                 std::span<const std::string_view> pieces,
                                                 const ReportWriteOptions& options);

}  // namespace crate_warden::ops
