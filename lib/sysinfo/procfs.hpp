// SPDX-License-Identifier: MIT
// Processes, their users and their open descriptors, read from a /proc tree.
//
// Every read goes to files under the root given to ProcFs, so tests can point it at a fixture
// tree. Errors carry the errno of the failing call: a process that ended after it was listed
// shows as ENOENT (its directory is gone) or ESRCH (a file opened just before it ended).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.hpp"

namespace crate_warden::sysinfo {

/// One process of the list.
struct Process {
  int32_t Pid = 0;
};

/// One open descriptor of a process: the path its link names and the descriptor number.
struct OpenFile {
  std::string Path;
  uint64_t Fd = 0;
};

/// The real user ID of a status file's text: the first number of its "Uid:" line.
/// "no Uid line in status" or "invalid Uid line in status" when the text has none.
Result<uid_t> parseStatusUid(std::string_view status);

/// The value of the "btime" line of /proc/stat text.
Result<int64_t> parseStatBtime(std::string_view stat);

/// The first field of /proc/uptime text, in whole seconds (the fraction dropped).
Result<int64_t> parseUptimeSeconds(std::string_view uptime);

/// True when the process is a guest of an LXC or Docker container: the environment text of
/// process 1 holds container=lxc or container=docker, or a cgroup text names lxc or docker.
bool looksLikeContainer(std::string_view initEnviron, std::string_view cgroup);

/// Reads a whole file into text; the error reads "open PATH: …" or "read PATH: …".
Result<std::string> readTextFile(const std::string& path);

class ProcFs {
 public:
  explicit ProcFs(std::string root = "/proc") : root_(std::move(root)) {}

  const std::string& root() const { return root_; }

  /// Every numeric entry of the root, in ascending process-number order. Fails only when the
  /// root cannot be read.
  Result<std::vector<Process>> processes() const;

  /// The real user ID of a process, from its status file.
  Result<uid_t> realUid(int32_t pid) const;

  /// The entries of the process's fd directory whose link can be read, in directory order.
  /// Entries whose link cannot be read are left out; an unreadable directory or an entry whose
  /// name is not a number is an error.
  Result<std::vector<OpenFile>> openFiles(int32_t pid) const;

  /// The path of a process's file: ROOT/PID/name.
  std::string pidPath(int32_t pid, std::string_view name) const;

 private:
  std::string root_;
};

}  // namespace crate_warden::sysinfo
