// SPDX-License-Identifier: MIT
// The lease of a run on its tree: at most one run per job and tree enters the storage.
//
// Storage that stops answering (ceph-fuse with its metadata server stopped) holds a run's
// thread in the kernel, beyond SIGKILL; the supervising parent answers the caller, but the held
// process stays until the storage answers. Without a lease every later run of the same job
// would enter the same storage and stay too: one held process per run, for as long as the
// storage is down. With it, a run first takes a lock on a file in the lock directory
// (/run/crate_warden/), named by the job and the tree, and the process that does the
// filesystem work holds it (the supervised child, not the parent that answers): a held
// process keeps holding it, and a process that has gone holds nothing (flock(2) locks go with
// the last descriptor, so there is no stale file to clean up).
//
// The tree's identity is the device of the filesystem that its path lies on, read from the
// mount table (which the kernel answers without asking the storage), and its absolute,
// lexically cleaned path: no part of it is looked up on the storage that may hold the run.
//
// The lock file holds what its holder wrote when it took the lock (pid, start, tree), so that
// a run that finds it taken can say whom it waits for. The lock directory is made by root,
// mode 0755, and used only while it is a directory of root's that nobody else may write to.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "errs/error.hpp"
#include "lib/sysinfo/unique_fd.hpp"

namespace crate_warden::run {

/// Where the lock files are.
inline constexpr std::string_view kLeaseDir = "/run/crate_warden";

/// What the holder of a lease wrote into its lock file.
struct LeaseHolder {
  pid_t pid = 0;
  double sinceSeconds = 0;  // when it took the lease, seconds since the epoch
  std::string job;          // the subcommand that holds it
  std::string tree;
};

class Lease {
 public:
  /// Opens (creating it if needed) the lock file of lockJob on tree in dir (lockFileName). The
  /// directory is created if missing and must be root's and writable by root alone
  /// ("lock directory /run/crate_warden: owned by uid 1000 with mode 0777"). tree is made
  /// absolute and cleaned; mountinfo is the mount table read for its device. Runs of jobs
  /// that must not overlap share one lockJob.
  static Result<Lease> open(std::string_view dir, std::string_view lockJob, std::string_view tree,
                            const std::string& mountinfo = "/proc/self/mountinfo");

  /// Takes the lock without waiting: true when taken, false while another process holds it.
  Result<bool> tryTake(std::string_view job);
  /// Takes the lock, waiting as long as it takes (a deadline or a signal ends the wait).
  Result<void> take(std::string_view job);
  /// What the current holder wrote, when it could be read.
  std::optional<LeaseHolder> holder() const;

  const std::string& tree() const { return tree_; }
  const std::string& path() const { return path_; }

 private:
  Lease(sysinfo::UniqueFd fd, std::string tree, std::string path)
      : fd_(std::move(fd)), tree_(std::move(tree)), path_(std::move(path)) {}
  void writeHolder(std::string_view job);

  sysinfo::UniqueFd fd_;
  std::string tree_;
  std::string path_;
};

/// The device ("major:minor") of the mount that path (absolute, clean) lies on in the
/// mountinfo text: the mount whose point is the longest that contains path; "" when none.
std::string deviceOfPath(std::string_view mountinfo, std::string_view path);

/// The lock file's name: "<job>.<16 hex digits>.lock", the digits a hash of the device and
/// the path.
std::string lockFileName(std::string_view job, std::string_view device, std::string_view path);

/// The holder's record as written into a lock file, and read back (nullopt when malformed).
std::string holderRecord(const LeaseHolder& h);
std::optional<LeaseHolder> parseHolderRecord(std::string_view text);

}  // namespace crate_warden::run
