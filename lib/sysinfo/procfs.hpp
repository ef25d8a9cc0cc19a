// SPDX-License-Identifier: MIT
// Processes, their users and their open descriptors, read from a /proc tree; and what the
// program asks /proc about itself and the kernel's settings. No other folder reads /proc.
//
// Every read of ProcFs goes to files under the root given to it, so tests can point it at a
// fixture tree; each probe of this process is a parser of the file's text, which tests feed
// fixtures, and a thin reader. Errors carry the errno of the failing call: a process that
// ended after it was listed shows as ENOENT (its directory is gone) or ESRCH (a file opened
// just before it ended).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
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

/// True when an error of a process's /proc files means that the process has ended since it
/// was listed (ENOENT, ESRCH).
bool isProcessGone(const Error& e);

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

// ---- this process and the kernel's settings ----------------------------------------------

/// The state letter of a task's stat text ("<tid> (<name>) <state> ..."): 'R', 'S', 'D', ...
/// The name may hold spaces and ')', so the last ')' ends it. nullopt when no state follows.
std::optional<char> parseTaskState(std::string_view stat);

/// The number of the system call a task's syscall text names ("<number> <arguments...>");
/// nullopt for "running" (it has woken since), "-1 ..." (asleep outside a call) or no number.
std::optional<long> parseTaskSyscall(std::string_view syscall);

/// The state letter and the system call of thread tid of this process
/// (/proc/self/task/<tid>/stat and syscall); nullopt when the file cannot be read (the thread
/// has ended) or names none. Each is one open and one read: the pool asks every few ms.
std::optional<char> threadState(pid_t tid);
std::optional<long> threadSyscall(pid_t tid);

/// The file-creation mask of a status text's "Umask:" line (octal, Linux 4.7 and later),
/// permission bits only; nullopt when the text has no such line.
std::optional<mode_t> parseStatusUmask(std::string_view status);

/// The process's file-creation mask, read from /proc/self/status without changing it: umask(2)
/// can only set it, and setting it for a moment would race with every other thread creating a
/// file. Only where the kernel does not report it is it set and put back.
mode_t fileCreationMask();

/// Where the kernel's fs.protected_hardlinks setting is read.
inline constexpr std::string_view kProtectedHardlinksPath = "/proc/sys/fs/protected_hardlinks";

/// Whether the text of fs.protected_hardlinks turns the protection on: its first word is "1".
bool parseProtectedHardlinks(std::string_view text);

/// Whether fs.protected_hardlinks reads 1 at path; false when it cannot be read.
bool protectedHardlinks(const std::string& path = std::string(kProtectedHardlinksPath));

/// The number of descriptors this process has open: the entries of /proc/self/fd, less the
/// one that lists them. An error when the directory cannot be listed.
Result<int64_t> openDescriptorCount();

/// The number of threads of this process: the entries of /proc/self/task.
Result<int64_t> threadCount();

/// The /proc link of descriptor fd of this process ("/proc/self/fd/7"): opening it reaches the
/// descriptor's own object again, never a name, and with new flags.
std::string descriptorPath(int fd);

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
